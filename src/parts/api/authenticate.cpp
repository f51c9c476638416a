#include "parts/api/authenticate.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "parts/constants/constants.hpp"
#include "parts/errors/errors.hpp"
#include "support/async/offload.hpp"
#include "support/log/log.hpp"
#include "support/net/usage.hpp"

namespace velkari::parts::api {

namespace json = boost::json;

namespace {

struct DeviceFacts {
    std::string operating_system;
    std::string machine_id;
    std::string device_info;    // `uname -a`, or empty
    std::string kernel_config;  // or empty
};

// Blocking: file reads and child processes. Ends the process on the fatal operating-system and
// machine-identifier cases.
DeviceFacts collect_facts(system_info::KeptFacts& kept) {
    DeviceFacts facts;
    facts.operating_system = system_info::get_operating_system_name(kept.sources());
    facts.machine_id = kept.machine_id();
    auto uname = kept.uname_info();
    if (!uname) {
        log::debug(log::targets::api, "Error fetching uname info: {}", uname.error());
        return facts;
    }
    facts.device_info = std::move(uname->all);
    auto kernel_config = system_info::get_kernel_config(uname->release, kept.sources());
    if (kernel_config) facts.kernel_config = std::move(*kernel_config);
    else log::debug(log::targets::api, "{}", kernel_config.error());
    return facts;
}

// Which kernel configuration the cloud has: the digest of the content (empty when there was no
// file) that the last accepted authentication with on_change carried; a switch from always carries
// it once more. Only the digest is kept: the text is some hundred kilobytes. Two attempts may be
// under way at once (the online check and the link); when they carry different contents, which one
// the cloud kept last is unknown, so nothing counts as known and the next attempt carries the
// content again. Safe to share between threads.
class KernelConfigRecord {
public:
    bool known(const system_info::Digest& digest) {
        std::lock_guard lock(mutex_);
        return accepted_ == digest;
    }

    // One attempt carrying a content, from before its body goes out until its answer is judged;
    // ended without accept() (a refusal, a failure, an attempt that never finished), it leaves
    // the record as it was.
    class Carrying {
    public:
        Carrying(KernelConfigRecord& record, const system_info::Digest& digest) : record_(record), digest_(digest) {
            std::lock_guard lock(record_.mutex_);
            if (record_.under_way_ > 0 && record_.carried_ != digest_) record_.crossed_ = true;
            record_.carried_ = digest_;
            ++record_.under_way_;
        }
        Carrying(const Carrying&) = delete;
        Carrying& operator=(const Carrying&) = delete;
        void accept() { accepted_ = true; }
        ~Carrying() {
            std::lock_guard lock(record_.mutex_);
            --record_.under_way_;
            if (accepted_) {
                if (record_.crossed_) record_.accepted_.reset();
                else record_.accepted_ = digest_;
            }
            if (record_.under_way_ == 0) record_.crossed_ = false;
        }

    private:
        KernelConfigRecord& record_;
        const system_info::Digest digest_;
        bool accepted_ = false;
    };

private:
    std::mutex mutex_;
    std::optional<system_info::Digest> accepted_;
    std::optional<system_info::Digest> carried_;  // by the latest attempt under way
    int under_way_ = 0;
    bool crossed_ = false;
};

// The setting of `config`; an unknown value is reported once (until another value is read) and
// counts as `always`.
config::KernelConfigSending kernel_config_sending(const config::AgentConfig& config) {
    static std::mutex mutex;
    static std::optional<std::string> reported;
    auto sending = config.find_kernel_config();
    std::lock_guard lock(mutex);
    if (sending) {
        reported.reset();
        return *sending;
    }
    if (reported != sending.error()) {
        log::warn(log::targets::api,
                  "Unknown value {} of kernel_config in config/default.yml: the accepted values are always and "
                  "on_change; using always",
                  sending.error());
        reported = sending.error();
    }
    return config::KernelConfigSending::always;
}

// The body for the identity of `config` with the device facts, keys in byte order. The facts are
// moved, not copied: the kernel configuration alone is some hundred kilobytes.
std::string body_of(const config::AgentConfig& config, DeviceFacts facts) {
    // Keys in byte order, whatever order they are added in.
    std::map<std::string, std::string> fields;
    fields.emplace("agentId", config.get_agent_id());
    fields.emplace("agentSecret", config.get_agent_secret());
    fields.emplace("agentVersion", constants::agent_version);
    fields.emplace("operatingSystem", std::move(facts.operating_system));
    fields.emplace("architecture", constants::architecture);
    fields.emplace("machineId", std::move(facts.machine_id));
    fields.emplace("deviceInfo", std::move(facts.device_info));
    fields.emplace("kernelConfig", std::move(facts.kernel_config));
    json::object body;
    for (auto& [key, value] : fields) {
        body[key] = value;
        std::string().swap(value);
    }
    return json::serialize(body);
}

// What an answer yields, with its debug line where it yields nothing.
std::optional<ApiSocketCreds> judge(const http::Result<http::Response>& answer, const AgentApi& api) {
    if (!answer) return std::nullopt;
    if (answer->status == 401) {
        auto message = decode_authorize_error(answer->body);
        if (message) log::debug(log::targets::api, "Error: {}", *message);
        else
            log::debug(log::targets::api, "Could not decode the cloud's refusal of authentication: {}",
                       message.error());
        return std::nullopt;
    }
    if (answer->status == 200) {
        auto creds = decode_authorize_response(answer->body);
        if (creds) return std::move(*creds);
        log::debug(log::targets::api, "Could not decode the cloud's answer to authentication: {}", creds.error());
        return std::nullopt;
    }
    log::debug(log::targets::api, "Error: {}, {}. Dest: {}", answer->status,
               errors::coded(errors::ErrorCode::UnknownAuthError), api.base_url());
    return std::nullopt;
}

// The facts of one attempt and, with on_change, the digest of the kernel configuration among them.
struct CollectedFacts {
    DeviceFacts facts;
    system_info::Digest kernel_config;
};

// One attempt with the given facts; shared by both entry points.
support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_with(ApiSettings settings,
                                                                           std::shared_ptr<system_info::KeptFacts> kept,
                                                                           std::shared_ptr<KernelConfigRecord> record) {
    const AgentApi api = AgentApi::new_(settings);
    const config::KernelConfigSending sending = kernel_config_sending(api.config());
    const bool always = sending == config::KernelConfigSending::always;
    // Named, not a temporary inside the co_await: g++ 12 miscompiles such temporaries. The digest
    // of some hundred kilobytes is work too, so it is made there, and only where it is compared.
    auto collect = [kept, always] {
        CollectedFacts collected{collect_facts(*kept), {}};
        if (!always) collected.kernel_config = system_info::digest_of(collected.facts.kernel_config);
        return collected;
    };
    CollectedFacts collected = co_await support::async::offload(std::move(collect));
    const system_info::Digest digest = collected.kernel_config;
    // With on_change, a content the cloud has accepted goes as the empty text, as a device without
    // the file sends it.
    const bool carry = always || !record->known(digest);
    if (!carry) std::string().swap(collected.facts.kernel_config);
    const std::uint64_t kernel_config_bytes = collected.facts.kernel_config.size();
    std::string text = body_of(api.config(), std::move(collected.facts));

    std::optional<KernelConfigRecord::Carrying> carrying;
    if (!always && carry) carrying.emplace(*record, digest);
    auto answer = co_await api.authorize(std::move(text));
    if (answer) support::net::count_kernel_config(kernel_config_bytes, always);
    std::optional<ApiSocketCreds> creds = judge(answer, api);
    if (carrying && creds) carrying->accept();
    co_return creds;
}

}  // namespace

// The credentials of an `AuthorizeResponse` body, or why the body is not one.
std::expected<ApiSocketCreds, std::string> decode_authorize_response(std::string_view body) {
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (ec) return std::unexpected("not JSON: " + ec.message());
    const json::object* root = parsed.if_object();
    if (!root) return std::unexpected("not a JSON object");
    const json::value* channel_response = root->if_contains("commandAndControlChannel");
    const json::object* link = channel_response ? channel_response->if_object() : nullptr;
    if (!link) return std::unexpected("missing object field `commandAndControlChannel`");
    const json::value* channel = link->if_contains("channel");
    const json::value* token = link->if_contains("token");
    if (!channel || !channel->is_string()) return std::unexpected("missing text field `channel`");
    if (!token || !token->is_string()) return std::unexpected("missing text field `token`");
    return ApiSocketCreds{std::string(channel->get_string()), std::string(token->get_string())};
}

support::async::awaitable<std::string> authentication_body(config::AgentConfig config) {
    auto kept = std::make_shared<system_info::KeptFacts>();
    auto collect = [kept] { return collect_facts(*kept); };
    DeviceFacts facts = co_await support::async::offload(std::move(collect));
    co_return body_of(config, std::move(facts));
}

support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud() {
    // One each for the process: what cannot change while it lives is computed once, and what the
    // cloud has of the kernel configuration holds from the start of the process on.
    static const auto kept = std::make_shared<system_info::KeptFacts>();
    static const auto record = std::make_shared<KernelConfigRecord>();
    ApiSettings settings;
    co_return co_await authenticate_with(std::move(settings), kept, record);
}

support::async::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(ApiSettings settings,
                                                                               system_info::FactSources sources) {
    auto kept = std::make_shared<system_info::KeptFacts>(std::move(sources));
    auto record = std::make_shared<KernelConfigRecord>();
    co_return co_await authenticate_with(std::move(settings), std::move(kept), std::move(record));
}

}  // namespace velkari::parts::api
