// An Engine API endpoint as a row of a table: its verb, its path (a template), how its query is
// built from the call's arguments, the statuses it accepts and how its answer's body is decoded.
// Two generic functions serve every row: `open` (the version negotiated once per client, the
// request sent on a connection of its own, the status checked) and `perform` (then the whole body
// read and decoded). Internal to the engine client.
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/asio.hpp"
#include "support/docker/client.hpp"
#include "support/docker/transport.hpp"

namespace velkari::support::docker {

struct Client::State {
    std::string socket_path;
    std::chrono::steady_clock::duration timeout{};
    std::chrono::steady_clock::duration pull_progress_limit{};
    mutable std::mutex mutex;
    std::optional<std::string> version;
};

namespace detail {

using Query = std::vector<std::pair<std::string, std::string>>;

enum class Accepted {
    success,                  // 2xx
    success_or_not_modified,  // 2xx and 304 (already running, already stopped)
};

// `In` is what a call passes; a path with "{id}" takes the argument's `id`.
template <class In, class Out>
struct Endpoint {
    Verb verb = Verb::get;
    std::string_view path;                                    // after /v<version>
    Query (*query)(const In&) = nullptr;                      // in the order sent; null: none
    Accepted accepted = Accepted::success;
    Result<Out> (*decode)(std::string body) = nullptr;        // null: a stream, read by its own reader
    std::optional<std::string> (*body)(const In&) = nullptr;  // JSON; null: none
    Headers (*headers)(const In&) = nullptr;                  // null: none
};

template <class In>
concept WithId = requires(const In& in) {
    { in.id } -> std::convertible_to<std::string_view>;
};

// Whether a row's path and argument fit: "{id}" exactly when the argument has an id.
template <class In, class Out>
consteval bool well_formed(const Endpoint<In, Out>& e) {
    return (e.path.find("{id}") != std::string_view::npos) == WithId<In> && e.path.starts_with('/');
}

// An identifier as exactly one path segment.
std::string segment(std::string_view id);
// The path with "{id}" replaced by the identifier's segment.
std::string fill_path(std::string_view path, std::string_view id);

// One request, its arguments applied: the path still without the version.
struct Call {
    Verb verb = Verb::get;
    std::string path;
    Query query;
    Accepted accepted = Accepted::success;
    std::optional<std::string> body;
    Headers headers;
};

template <class In, class Out>
Call call_of(const Endpoint<In, Out>& e, const In& in) {
    Call call;
    call.verb = e.verb;
    if constexpr (WithId<In>) call.path = fill_path(e.path, in.id);
    else call.path = std::string(e.path);
    if (e.query) call.query = e.query(in);
    call.accepted = e.accepted;
    if (e.body) call.body = e.body(in);
    if (e.headers) call.headers = e.headers(in);
    return call;
}

// The version in use: the negotiated one, else ours.
std::string current_version(const Client::State& s);

// The call's answer with its head read, once its status is one the call accepts. Any other status
// reads the body and fails as Kind::status with the engine's message.
awaitable<Result<Connection>> open_call(std::shared_ptr<Client::State> s, Call call);
// The whole body of the call's accepted answer.
awaitable<Result<std::string>> fetch(std::shared_ptr<Client::State> s, Call call);

template <class In, class Out>
awaitable<Result<Connection>> open(std::shared_ptr<Client::State> s, const Endpoint<In, Out>& e, const In& in) {
    return open_call(std::move(s), call_of(e, in));
}

template <class In, class Out>
awaitable<Result<Out>> perform(std::shared_ptr<Client::State> s, Endpoint<In, Out> e, In in) {
    Call call = call_of(e, in);
    auto body = co_await fetch(std::move(s), std::move(call));
    if (!body) co_return std::unexpected(body.error());
    co_return e.decode(std::move(*body));
}

}  // namespace detail
}  // namespace velkari::support::docker
