/*
 * Carries a Call from its parts to an answer whose status has been checked. fetch uses open_call,
 * which first has negotiate settle the API version, then builds the versioned target and sends it
 * on a new connection. The calls of one client share its State, whose mutex guards the version.
 */
#include "support/docker/endpoint.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "support/codec/form.hpp"
#include "support/docker/detail.hpp"
#include "support/log/log.hpp"

namespace velkari::support::docker::detail {

namespace urls = boost::urls;

// A slash is not in pchars, so "a/b" becomes "a%2Fb" and cannot add a path level.
std::string segment(std::string_view id) { return urls::encode(id, urls::pchars); }

std::string fill_path(std::string_view path, std::string_view id) {
    constexpr std::string_view slot = "{id}";
    std::string filled(path);
    if (auto at = filled.find(slot); at != std::string::npos) filled.replace(at, slot.size(), segment(id));
    return filled;
}

std::string current_version(const Client::State& s) {
    std::lock_guard lock(s.mutex);
    return s.version.value_or(std::string(api_version));
}

namespace {

// "/x" with a=1 and b=2 gives "/x?a=1&b=2"; without parameters the path is unchanged.
std::string with_query(std::string path, const Query& params) {
    char sep = '?';
    for (const auto& [k, v] : params) {
        path += sep;
        path += codec::form_encode(k);
        path += '=';
        path += codec::form_encode(v);
        sep = '&';
    }
    return path;
}

bool accepts(Accepted accepted, unsigned status) {
    if (status >= 200 && status < 300) return true;
    return accepted == Accepted::success_or_not_modified && status == 304;
}

// The version to speak, asked of the engine on the client's first request. A failed ping is asked
// again by the next request.
awaitable<Result<std::string>> negotiate(std::shared_ptr<Client::State> s) {
    {
        // The block releases the lock before the first co_await, so it is never held while the
        // coroutine is suspended.
        std::lock_guard lock(s->mutex);
        if (s->version) co_return *s->version;
    }
    Request ping;
    // The ping carries no version prefix, because the version is what it is sent to find out.
    ping.target = "/_ping";
    auto connection = co_await send_request(s->socket_path, s->timeout, std::move(ping));
    if (!connection) co_return std::unexpected(connection.error());
    std::string body;
    if (auto r = co_await connection->read_rest(body); !r) co_return std::unexpected(r.error());
    const std::string reported = connection->api_version();
    std::string chosen = choose_version(reported);
    log::debug(log::targets::docker, "Engine API version {} (engine reports '{}')", chosen, reported);
    std::lock_guard lock(s->mutex);
    // Two first calls may both ping. The earlier one to get here stores its version, and both
    // return the stored one.
    if (!s->version) s->version = chosen;
    co_return *s->version;
}

}  // namespace

awaitable<Result<Connection>> open_call(std::shared_ptr<Client::State> s, Call call) {
    auto version = co_await negotiate(s);
    if (!version) co_return std::unexpected(version.error());
    Request request;
    request.verb = call.verb;
    // A call path of "/info" becomes "/v1.43/info" when 1.43 was chosen.
    request.target = with_query("/v" + *version + call.path, call.query);
    request.body = std::move(call.body);
    request.headers = std::move(call.headers);
    auto connection = co_await send_request(s->socket_path, s->timeout, std::move(request));
    if (!connection) co_return std::unexpected(connection.error());
    // On an accepted status the body is left unread for the caller, which lets a stream be read as
    // it arrives.
    if (!accepts(call.accepted, connection->status())) {
        std::string body;
        // The engine's message is in the body, so that is read first; if reading fails, that error
        // is returned in place of the status.
        if (auto r = co_await connection->read_rest(body); !r) co_return std::unexpected(r.error());
        co_return std::unexpected(
            make_error(Error::Kind::status, engine_message(body, connection->reason()), connection->status()));
    }
    co_return std::move(connection);
}

awaitable<Result<std::string>> fetch(std::shared_ptr<Client::State> s, Call call) {
    auto connection = co_await open_call(std::move(s), std::move(call));
    if (!connection) co_return std::unexpected(connection.error());
    std::string body;
    if (auto r = co_await connection->read_rest(body); !r) co_return std::unexpected(r.error());
    co_return std::move(body);
}

}  // namespace velkari::support::docker::detail
