/*
 * Brings the local WireGuard interface in line with the configuration the cloud holds. A request
 * spawns get_latest_wireguard_config, which posts the routes, fetches the configuration as Base64
 * text and hands it to update_wireguard_config for the stop, write and start. Commands go through
 * `settings.run`, and file access is offloaded because it blocks. The only state shared between
 * refreshes is the lock, which get_latest_wireguard_config takes and update_wireguard_config does
 * not. Secrets are collected from the old and the new configuration before `wg-quick` runs, so
 * that its error output can be redacted.
 */
#include "parts/cc/wireguard.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "parts/api/get_local_state/get_local_state.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/errors/errors.hpp"
#include "support/async/fair_mutex.hpp"
#include "support/async/offload.hpp"
#include "support/async/spawn.hpp"
#include "support/codec/base64.hpp"
#include "support/codec/text.hpp"
#include "support/fs/read_file.hpp"
#include "support/fs/replace_file.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::cc {

using errors::ErrorCode;
using support::async::awaitable;
namespace json = boost::json;

namespace {

// Overlapping refreshes would interleave stopping and starting the same interface: one at a time.
support::async::FairMutex& refresh_lock() {
    // A function-local static gives the whole process one lock, created on first use.
    static support::async::FairMutex lock;
    return lock;
}

// The sizes are compared first because std::equal with three iterators would otherwise read past
// the end of a shorter `b`. The casts are needed because std::tolower is undefined for a negative
// char.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The lines of a text, split at "\r\n", "\n" or "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b": the
    // pair counts as one break, the second "\n" closes an empty line, and the rest is added after
    // the loop. A break at the very end adds no further empty line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string coded_detail(ErrorCode code, std::string_view detail) {
    return fmt::format("{} - {}. {}", errors::code_of(code), errors::text_of(code), detail);
}

// Runs `sudo wg-quick <action> <name>`; the outcomes of bringing the interface down or up.
awaitable<bool> wg_quick(const CloudLinkSettings& settings, std::string action, std::string name, ErrorCode code,
                         const Secrets& secrets) {
    std::vector<std::string> argv{"sudo", "wg-quick", std::move(action), std::move(name)};
    auto run = co_await settings.run(std::move(argv));
    // An empty `run` means the command could not be carried out at all; a command that ran and
    // failed is handled below, where its standard error supplies the detail.
    if (!run) {
        log::error(log::targets::wireguard, "{}", coded_detail(code, run.error()));
        co_return false;
    }
    if (!run->succeeded()) {
        log::error(log::targets::wireguard, "{}", coded_detail(code, tool_error_detail(run->err, secrets)));
        co_return false;
    }
    co_return true;
}

}  // namespace

void Secrets::add_from_config(std::string_view config) {
    // Tool output passes through the same conversion in tool_error_detail, so a secret and its
    // echo are compared in the same form.
    const std::string text = system_info::lossy_utf8(config);
    for (std::string_view line : lines_of(text)) {
        // Drops a trailing comment. Without a '#', find gives npos and substr keeps the whole
        // line.
        line = line.substr(0, line.find('#'));
        // The split is at the first '=', so Base64 padding stays in the value: "PrivateKey = abc="
        // gives the key "PrivateKey" and the value "abc=".
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = support::codec::trim(line.substr(0, equals));
        if (!equals_ignoring_case(key, "PrivateKey") && !equals_ignoring_case(key, "PresharedKey")) continue;
        const std::string value(support::codec::trim(line.substr(equals + 1)));
        std::string compact = value;  // as wg echoes it: every white space removed
        std::erase_if(compact, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
        // Both forms are kept when they differ: "ab c=" is stored as it is and as "abc=". An empty
        // value must stay out, because redact would find an empty string at every position and
        // never finish.
        for (const std::string& secret : {value, compact})
            if (!secret.empty() && std::find(values_.begin(), values_.end(), secret) == values_.end())
                values_.push_back(secret);
    }
    // Longest first, so that a secret holding another is replaced whole.
    std::sort(values_.begin(), values_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

// Relies on the longest-first order that add_from_config leaves in `values_`. With the secrets
// "abcd" and "ab", the reverse order would turn "abcd" into "[redacted]cd" and leak its tail.
std::string Secrets::redact(std::string text) const {
    static constexpr std::string_view mark = "[redacted]";
    for (const auto& secret : values_) {
        // The search resumes behind the inserted mark, so a secret that happens to occur within
        // the mark's own text cannot make this loop run forever.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size()))
            text.replace(at, secret.size(), mark);
    }
    return text;
}

std::string tool_error_detail(std::string_view stderr_bytes, const Secrets& secrets) {
    // Redaction comes before the split, while each secret is still in one piece. The views below
    // point into this local string, so it has to live until the loop ends.
    const std::string text = secrets.redact(system_info::lossy_utf8(stderr_bytes));
    std::string detail;
    // "a\n\nb\n" becomes "a; b": empty lines are skipped, and the separator is added only once
    // there is something before it.
    for (std::string_view line : lines_of(text)) {
        if (line.empty()) continue;
        if (!detail.empty()) detail += "; ";
        detail += line;
    }
    return detail;
}

bool in_quiet_window(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    ::tzset();  // localtime_r alone may keep a time zone read before TZ changed
    std::tm local{};
    // If the time cannot be converted, the answer is false and the refresh goes ahead.
    if (!::localtime_r(&t, &local)) return false;
    const int second_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // Both ends are included, 18000 to 18179 seconds after midnight: 05:02:59 is 18179 and inside,
    // 05:03:00 is 18180 and outside.
    return second_of_day >= 5 * 3600 && second_of_day <= 5 * 3600 + 2 * 60 + 59;
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto written = support::fs::replace_file(path, bytes, 0600);
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
}

// The returned text is still Base64; update_wireguard_config decodes it. The error_code overload
// of parse reports malformed input through `ec` instead of throwing.
std::expected<std::string, std::string> decode_wireguard_config_response(std::string_view body) {
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (ec) return std::unexpected("not JSON: " + ec.message());
    const json::object* object = parsed.if_object();
    if (!object) return std::unexpected("not a JSON object");
    const json::value* file = object->if_contains("wireguardConfigFile");
    // The type is checked before get_string, so null or a number is reported in the same way as a
    // missing member.
    if (!file || !file->is_string()) return std::unexpected("missing text field `wireguardConfigFile`");
    return std::string(file->get_string());
}

// Only status 200 counts as success. Returning void leaves the caller nothing to branch on, so the
// fetch follows whatever happened here.
awaitable<void> api_req_push_local_state_to_cloud(const api::AgentApi& agent_api, std::string local_state_json) {
    std::string path = "/agent/authenticated/local-state";
    auto result = co_await agent_api.post(std::move(path), std::move(local_state_json));
    const auto answer = api::answer_of(result);  // also an answer whose body broke off, by its status
    const ErrorCode code = ErrorCode::LocalStateNotify;
    if (!answer)
        log::error(log::targets::wireguard, "{} - {}. Error: {}", errors::code_of(code), errors::text_of(code),
                   result.error().message);
    else if (answer->status == 200) log::info(log::targets::wireguard, "Informed cloud of local system state.");
    else
        log::error(log::targets::wireguard, "{} - {} Status code of {}.", errors::code_of(code), errors::text_of(code),
                   answer->status);
}

awaitable<std::optional<std::string>> api_req_get_wireguard_config(const api::AgentApi& agent_api) {
    std::string path = "/agent/authenticated/cloud-link/config";
    auto result = co_await agent_api.get(std::move(path));
    const auto answer = api::answer_of(result);
    const ErrorCode code = ErrorCode::WireguardConfigRequest;
    if (!answer) {
        log::error(log::targets::wireguard, "{} - {}. Error: {}", errors::code_of(code), errors::text_of(code),
                   result.error().message);
        co_return std::nullopt;
    }
    if (answer->status != 200) {
        log::error(log::targets::wireguard, "{} - {}. Status code of {}.", errors::code_of(code), errors::text_of(code),
                   answer->status);
        co_return std::nullopt;
    }
    // An answer with status 200 can still lack a usable `result` when its body broke off. That
    // case becomes a decoding error too, so a truncated configuration is never installed.
    std::expected<std::string, std::string> config =
        result ? decode_wireguard_config_response(result->body)
               : std::unexpected("the body could not be read: " + result.error().message);
    if (!config) {
        log::error(log::targets::wireguard,
                   "The cloud's Wireguard configuration could not be decoded, so the interface was left as it is: {}",
                   config.error());
        co_return std::nullopt;
    }
    co_return std::move(*config);
}

awaitable<bool> bring_down_wireguard_interface(const CloudLinkSettings& settings, std::string name,
                                               const Secrets& secrets) {
    // `name` is copied here because the log lines and the final `wg-quick` call still need it.
    std::vector<std::string> check{"ip", "link", "show", name};
    auto checked = co_await settings.run(std::move(check));
    if (!checked) {
        const ErrorCode code = ErrorCode::InterfaceCheck;
        log::error(log::targets::wireguard, "{} - {}. Checked for interface {}", errors::code_of(code),
                   errors::text_of(code), name);
    }
    // A check that could not run and one that found no interface end alike: `wg-quick down` is not
    // attempted. The false result is no reason for update_wireguard_config to stop, since the
    // interface may simply not be up yet.
    if (!checked || !checked->succeeded()) {
        log::info(log::targets::wireguard, "Could not find interface {} to bring down.", name);
        co_return false;
    }
    std::string action = "down";
    co_return co_await wg_quick(settings, std::move(action), std::move(name), ErrorCode::WireguardDown, secrets);
}

awaitable<bool> bring_up_wireguard_interface(const CloudLinkSettings& settings, std::string name,
                                             const Secrets& secrets) {
    std::string action = "up";
    co_return co_await wg_quick(settings, std::move(action), std::move(name), ErrorCode::WireguardUp, secrets);
}

awaitable<void> enable_packet_forwarding(const CloudLinkSettings& settings) {
    std::vector<std::string> argv{"sudo", "sysctl", "net.ipv4.ip_forward=1"};
    auto run = co_await settings.run(std::move(argv));
    if (run && run->succeeded()) {
        log::info(log::targets::wireguard, "Kernel packet forwarding enabled");
        co_return;
    }
    log::error(log::targets::wireguard, "Could not enable kernel packet forwarding (second layer)");
    // sysctl is given no configuration, so there is nothing to redact; tool_error_detail is used
    // here for its one-line form.
    const Secrets none;
    log::debug(log::targets::wireguard, "sysctl: {}", run ? tool_error_detail(run->err, none) : run.error());
}

// Once the interface has been stopped, every later step runs even if an earlier one failed. After
// bad Base64 or a failed write, the interface is brought up again from the file in place, so the
// link can return with its former configuration while the result is still false.
awaitable<bool> update_wireguard_config(const CloudLinkSettings& settings, std::string config) {
    const std::string& name = settings.interface_name;
    // The tools may echo the keys of the file in place (which a failed write leaves) or of the new one.
    Secrets secrets;
    // The lambda holds its own copy of the path, since it runs apart from this coroutine.
    auto read_current = [path = settings.config_file] { return support::fs::read_file(path); };
    auto current = co_await support::async::offload(std::move(read_current));
    // A file that cannot be read, as on a first installation, merely adds no secrets.
    if (current) secrets.add_from_config(*current);
    // Decoding comes before the stop so that the new keys are known before any `wg-quick` output
    // is logged. A failure is remembered in `decoded` and handled after the pause.
    auto decoded = support::codec::base64_decode(config);
    if (decoded) secrets.add_from_config(*decoded);

    // The stop must come before the write: `wg-quick down` reads the configuration file, and
    // should find the one the interface was started with.
    log::info(log::targets::cc, "Bringing down interface {}", name);
    (void)co_await bring_down_wireguard_interface(settings, name, secrets);
    co_await support::async::sleep_for(settings.pause);

    bool written = false;
    if (!decoded) {
        log::debug(log::targets::wireguard, "The configuration is not valid Base64: {}", decoded.error());
    } else {
        // The decoded bytes are moved into the lambda, so `decoded` must not be read for its
        // content after this point. Its secrets have already been collected.
        auto write = [path = settings.config_file, bytes = std::move(*decoded)] {
            return write_private_file(path, bytes);
        };
        auto outcome = co_await support::async::offload(std::move(write));
        if (outcome) written = true;
        else log::debug(log::targets::wireguard, "The configuration file could not be written: {}", outcome.error());
    }
    if (written) log::info(log::targets::cc, "Wireguard interface configuration file updated successfully");
    else log::error(log::targets::cc, "Could not update local Wireguard interface configuration file");

    log::info(log::targets::cc, "Bringing up interface {}", name);
    const bool up = co_await bring_up_wireguard_interface(settings, name, secrets);
    log::info(log::targets::cc, "Ensuring packet forwarding is enabled");
    co_await enable_packet_forwarding(settings);

    // Both are required: an interface that came up from the old file does not count as updated.
    // Packet forwarding has no say in the result.
    if (written && up) {
        log::info(log::targets::cc, "Wireguard interface restarted successfully");
        co_return true;
    }
    log::error(log::targets::cc, "Could not restart the local Wireguard interface");
    co_return false;
}

awaitable<bool> update_wireguard_config(std::string config) {
    // The inner coroutine takes the settings by reference; they live in this frame, which stays
    // until the awaited call has ended.
    const CloudLinkSettings settings;
    co_return co_await update_wireguard_config(settings, std::move(config));
}

awaitable<void> get_latest_wireguard_config(CloudLinkSettings settings) {
    // A trigger inside the window is dropped, not postponed; the next trigger brings the next
    // refresh.
    if (in_quiet_window(settings.now())) co_return;
    // Trying first only serves to log that a wait lies ahead. The guard lives until the coroutine
    // ends, so the lock covers the whole refresh and is released on every early return.
    auto guard = refresh_lock().try_lock();
    if (!guard.owns_lock()) {
        log::debug(log::targets::wireguard, "A cloud-link refresh is running; this one starts when it has ended.");
        guard = co_await refresh_lock().lock();
        // The wait may have led into the quiet window.
        if (in_quiet_window(settings.now())) co_return;
    }
    log::info(log::targets::cc, "Initiating request to get latest Wireguard config.");
    const auto agent_api = api::AgentApi::new_(settings.api);

    std::vector<std::string> argv{"ip", "--json", "route", "list"};
    auto routes = co_await settings.run(std::move(argv));
    // A failed command is passed on as well, so both a failed run and unusable output end up in
    // the one error branch below.
    auto local_state = api::local_state_from(routes, "ip");
    if (!local_state) {
        log::error(log::targets::wireguard,
                   "Could not read the local routing table, so the interface was left as it is: {}",
                   local_state.error());
        co_return;
    }
    std::string local_state_json = api::to_json(*local_state);  // named: no temporary inside a co_await (g++ 12)
    co_await api_req_push_local_state_to_cloud(agent_api, std::move(local_state_json));

    auto config = co_await api_req_get_wireguard_config(agent_api);
    // The reason has already been logged, and the interface has not been touched so far.
    if (!config) co_return;
    const bool restarted = co_await update_wireguard_config(settings, std::move(*config));
    // The cloud is told of completion only after a successful write and start.
    if (!restarted) co_return;
    co_await agent_api.notify_relay_changes_completed();
}

awaitable<void> get_latest_wireguard_config() {
    CloudLinkSettings settings;
    co_await get_latest_wireguard_config(std::move(settings));
}

awaitable<void> handle_request_to_get_latest_wireguard_config() {
    log::info(log::targets::cc, "Responding to request to get latest Wireguard config.");
    // The task runs on this handler's executor and builds its own settings, so it refers to
    // nothing in this frame, which may be gone while the refresh still runs.
    support::async::spawn(co_await boost::asio::this_coro::executor, get_latest_wireguard_config(),
                          "cloud-link refresh");
}

}  // namespace velkari::parts::cc
