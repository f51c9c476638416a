/*
 * Sends requests to the cloud API and decodes what comes back. Authenticated calls go through get
 * or post into request, which adds the identity headers; authorize builds its own request without
 * them, since the caller's body is all it sends besides the content headers. Transport failures
 * travel back as values in the result, and the operations at the end turn them into log lines or
 * an empty result. The decoders work on body text alone and can be used without a client.
 */
#include "parts/api/agent_api.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>

#include "parts/errors/errors.hpp"
#include "parts/system_info/command.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::api {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Syntax errors come back through the error code instead of an exception. Valid JSON of another
// kind, such as an array or a bare number, is refused as well, so callers can look up fields
// directly.
std::expected<json::object, std::string> parse_object(std::string_view body) {
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (ec) return std::unexpected("not JSON: " + ec.message());
    if (!parsed.is_object()) return std::unexpected("not a JSON object");
    return std::move(parsed.get_object());
}

}  // namespace

// The file is read on each call, and the resulting client keeps that snapshot: later edits to the
// file reach only clients built afterwards.
AgentApi AgentApi::new_(const ApiSettings& settings) {
    return AgentApi(config::AgentConfig::load(settings.config_path), settings.base_url);
}

AgentApi::AgentApi(config::AgentConfig config, std::string base_url)
    : config_(std::move(config)), base_url_(std::move(base_url)) {}

// The time-out covers the whole exchange, unlike the inactivity limit in request. This coroutine
// reads members through the object, so the AgentApi must stay alive until the awaitable has
// finished; callers hold it as a named local.
awaitable<http::Result<http::Response>> AgentApi::authorize(std::string body) const {
    http::Request request;
    request.method = "POST";
    request.url = base_url_ + "/agent/authenticate";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = std::move(body);
    request.timeout = 30s;
    request.purpose = support::net::Purpose::authentication;
    co_return co_await http::send(std::move(request));
}

awaitable<http::Result<http::Response>> AgentApi::request(std::string method, std::string path,
                                                          std::optional<std::string> body) const {
    http::Request request;
    request.method = std::move(method);
    // Base and path are joined as they are, so the path has to bring its own leading slash.
    request.url = base_url_ + path;
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {"Agent-Id", config_.get_agent_id()},
                       {"Agent-Secret", config_.get_agent_secret()}};
    // An absent body and an empty one are different requests, so the optional is passed on
    // untouched: get leaves it unset, and post sets it even for an empty string.
    request.body = std::move(body);
    // A cloud that took the request and went silent would otherwise hold the caller (a message
    // handler holds the mode lock) for ever; an answer that keeps arriving may take as long as it needs.
    request.inactivity_timeout = 30s;
    co_return co_await http::send(std::move(request));
}

// Arguments are named locals, not temporaries inside the co_await: g++ 12 miscompiles those.
awaitable<http::Result<http::Response>> AgentApi::get(std::string path) const {
    std::string method = "GET";
    std::optional<std::string> no_body;
    co_return co_await request(std::move(method), std::move(path), std::move(no_body));
}

awaitable<http::Result<http::Response>> AgentApi::post(std::string path, std::string body) const {
    std::string method = "POST";
    std::optional<std::string> payload(std::move(body));
    co_return co_await request(std::move(method), std::move(path), std::move(payload));
}

// Used on the body of a 401. The error side tells why no reason could be read, which lets the
// caller choose its own fallback text.
std::expected<std::string, std::string> decode_authorize_error(std::string_view body) {
    auto object = parse_object(body);
    if (!object) return std::unexpected(object.error());
    const json::value* message = object->if_contains("message");
    if (!message || !message->is_string()) return std::unexpected("missing text field `message`");
    return std::string(message->get_string());
}

// All or nothing: one malformed element discards the programs already read and returns the reason.
// An empty array is valid and gives an empty list. Unknown fields are ignored.
std::expected<std::vector<DeviceProgram>, std::string> decode_device_programs(std::string_view body) {
    auto object = parse_object(body);
    if (!object) return std::unexpected(object.error());
    const json::value* programs = object->if_contains("programs");
    if (!programs || !programs->is_array()) return std::unexpected("missing array field `programs`");
    std::vector<DeviceProgram> list;
    for (const auto& element : programs->get_array()) {
        const json::object* program = element.if_object();
        if (!program) return std::unexpected("a program is not an object");
        const json::value* id = program->if_contains("id");
        const json::value* name = program->if_contains("name");
        const json::value* realtime = program->if_contains("hardRealtime");
        // Presence is tested before the type, because if_contains returns a null pointer for a
        // missing key.
        if (!id || !id->is_string()) return std::unexpected("a program lacks text field `id`");
        if (!name || !name->is_string()) return std::unexpected("a program lacks text field `name`");
        if (!realtime || !realtime->is_bool()) return std::unexpected("a program lacks boolean field `hardRealtime`");
        list.push_back({std::string(id->get_string()), std::string(name->get_string()), realtime->get_bool()});
    }
    return list;
}

// An empty optional means the list could not be obtained, while an empty list means the cloud
// named no programs; callers must keep the two apart.
awaitable<std::optional<std::vector<DeviceProgram>>> AgentApi::get_device_programs() const {
    const std::string unknown = errors::coded(errors::ErrorCode::UnknownAuthError);
    std::string path = "/agent/authenticated/programs";
    auto answer = co_await get(std::move(path));
    // A body that broke off counts as a failure here even if the status was 200, since a partial
    // list is of no use.
    if (!answer) {
        log::error(log::targets::api, "Error: {}", unknown);
        co_return std::nullopt;
    }
    // Handled apart from other refusals because a 401 may carry a reason worth logging in place of
    // the general code.
    if (answer->status == 401) {
        auto message = decode_authorize_error(answer->body);
        // A refusal without a readable reason is still an authentication failure.
        log::error(log::targets::api, "Error: {}", message ? *message : unknown);
        co_return std::nullopt;
    }
    if (answer->status != 200) {
        log::error(log::targets::api, "Error: {}", unknown);
        co_return std::nullopt;
    }
    auto programs = decode_device_programs(answer->body);
    if (!programs) {
        log::error(log::targets::api, "Could not decode the device's program list: {}", programs.error());
        co_return std::nullopt;
    }
    co_return std::move(*programs);
}

awaitable<void> AgentApi::notify_relay_changes_completed() const {
    std::string path = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
    std::string empty;
    auto answer = co_await post(std::move(path), std::move(empty));
    // Only the status matters here, so an answer whose body broke off still counts by its status.
    unsigned status = answer                                                      ? answer->status
                      : answer.error().stage == http::TransportError::Stage::body ? answer.error().status
                                                                                  : 0;
    // Zero stands for a request that got no answer, and it ends without a log line. An answer of
    // 200 whose body broke off keeps its 200 and is logged as delivered.
    if (status == 0) co_return;
    if (status == 200)
        log::info(log::targets::api, "Informed cloud that the latest relay configuration requests have been met.");
    else log::error(log::targets::api, "{}", errors::coded(errors::ErrorCode::UnknownAuthError));
}

// Separates "the cloud answered" from "the request failed". With status 500 and a body that broke
// off, the caller gets 500 and a bracketed note in place of the body, so it can still log the
// refusal.
std::optional<Answer> answer_of(const http::Result<http::Response>& result) {
    if (result) return Answer{result->status, system_info::lossy_utf8(result->body)};
    if (result.error().stage == http::TransportError::Stage::body)
        return Answer{result.error().status, "(body could not be read: " + result.error().message + ")"};
    // Reached only when the result holds an error from another stage, so a caller that gets
    // nothing may read result.error() for the cause.
    return std::nullopt;
}

}  // namespace velkari::parts::api
