/*
 * Reports build progress to the cloud by posting small JSON objects and turning the answers into
 * log lines. Each operation loads the configuration, checks that its texts can be encoded, posts,
 * and then judges the status. The two closing operations share change_status and differ only in
 * the constants they pass to it. An accepted error line goes on to close the build as failed,
 * which makes a second request with its own client.
 */
#include "parts/api/add_build_log/add_build_log.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "parts/system_info/command.hpp"
#include "support/codec/utf8.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::api {

namespace json = boost::json;

// Coroutine arguments below are named locals, not temporaries inside the co_await expression:
// g++ 12 miscompiles those.
namespace {

// JSON text must be UTF-8: anything else cannot be encoded.
bool encodable(std::initializer_list<std::string_view> texts) {
    for (auto text : texts)
        if (!support::codec::is_valid_utf8(text)) return false;
    return true;
}

struct StatusChange {
    const char* path;
    const char* done;     // information line on 200
    const char* refused;  // error line, with status and body
};
// The refused texts are used as run-time format strings, so the compiler does not match them to
// their arguments: each needs its two placeholders, for status and body in that order.
constexpr StatusChange failed_change{"/agent/authenticated/builds/set-status/failed",
                                     "Informed cloud of build deployment failure.",
                                     "Could not inform cloud of build deployment failure; {}, {}."};
constexpr StatusChange completed_change{"/agent/authenticated/builds/set-status/completed",
                                        "Informed cloud of build deployment completion.",
                                        "Could not inform cloud of build deployment completion; {}, {}."};

// The change is held by reference while the coroutine is suspended, so it must outlive the
// request; the two constants above do. The id and settings are taken by value for the same reason.
awaitable<BuildReport> change_status(const StatusChange& change, std::string build_id, ApiSettings settings) {
    const AgentApi api = AgentApi::new_(settings);
    if (!encodable({build_id})) co_return std::unexpected("the build id is not UTF-8 text");
    json::object body;
    body["buildId"] = build_id;
    std::string path = change.path, text = json::serialize(body);
    auto result = co_await api.post(std::move(path), std::move(text));
    auto answer = answer_of(result);
    // answer_of gives nothing only when the result holds an error, so reading error() here is
    // valid. An answer whose body broke off gets past this point and is judged by its status.
    if (!answer) co_return std::unexpected(result.error().message);
    if (answer->status == 200) log::info(log::targets::add_build_log, "{}", change.done);
    else log::error(log::targets::add_build_log, fmt::runtime(change.refused), answer->status, answer->body);
    co_return BuildReport{};
}

}  // namespace

awaitable<BuildReport> add_log_to_build_deployment(std::string build_id, std::string message, bool is_error,
                                                   ApiSettings settings) {
    const AgentApi api = AgentApi::new_(settings);
    if (!encodable({build_id, message})) co_return std::unexpected("the build log line is not UTF-8 text");
    json::object body;
    body["buildId"] = build_id;
    body["buildLogType"] = is_error ? "error" : "info";
    // The prefix goes only into the request: "pulling image" is sent as "[Agent] pulling image",
    // while the local log lines show the message as it was passed in.
    body["message"] = "[Agent] " + message;
    std::string path = "/agent/authenticated/builds/add-log", text = json::serialize(body);
    auto result = co_await api.post(std::move(path), std::move(text));
    auto answer = answer_of(result);
    if (!answer) co_return std::unexpected(result.error().message);
    // A refused line ends here, before the closing step, so a refused error line does not mark the
    // build as failed.
    if (answer->status != 200) {
        log::error(log::targets::add_build_log, "Could not inform cloud of build log message; {}, {}: {}",
                   answer->status, answer->body, message);
        co_return BuildReport{};
    }
    log::info(log::targets::add_build_log, "Informed cloud of build log message: {}", message);
    // The result is dropped on purpose: the line itself was accepted, so the caller gets success
    // even if closing the build fails. The id and settings are copied into the second call.
    if (is_error) (void)co_await mark_build_deployment_as_failed(build_id, settings);
    co_return BuildReport{};
}

awaitable<BuildReport> mark_build_deployment_as_failed(std::string build_id, ApiSettings settings) {
    co_return co_await change_status(failed_change, std::move(build_id), std::move(settings));
}

awaitable<BuildReport> mark_build_deployment_as_completed(std::string build_id, ApiSettings settings) {
    co_return co_await change_status(completed_change, std::move(build_id), std::move(settings));
}

}  // namespace velkari::parts::api
