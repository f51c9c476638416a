// The agent check: whether an agent answers on its port, and whether it is online.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "check/checks.hpp"
#include "check/common.hpp"

namespace velkari::check {

namespace {
namespace json = boost::json;
}  // namespace

awaitable<Outcome> check_agent(Settings s, std::uint16_t port) {
    const std::string name = "agent";
    auto answer = co_await local_get(port, "/state", deadline_of(s));
    const std::string other_hint = fmt::format(
        "stop what holds port {} (ss -ltnp 'sport = :{}' names it), or give the agent another http_port in {}", port,
        port, s.config_path.string());
    if (!answer) {
        if (answer.error().refused)
            co_return warn(name, fmt::format("no agent answers on port {} (nothing listens there)", port),
                           "start the agent (systemctl start quorvel-agent); journalctl -u quorvel-agent tells why "
                           "it stopped");
        co_return fail(name,
                       fmt::format("something holds port {} but gave no answer to GET /state: {}", port,
                                   answer.error().message),
                       other_hint);
    }
    std::string state;
    if (answer->status == 200) {
        boost::system::error_code ec;
        json::value body = json::parse(answer->body, ec);
        const json::object* o = ec ? nullptr : body.if_object();
        const json::value* v = o && o->size() == 1 ? o->if_contains("state") : nullptr;
        if (v && v->is_string()) state = v->get_string();
    }
    if (state == "online") co_return ok(name, fmt::format("an agent answers on port {}: online", port));
    if (state == "offline")
        co_return warn(name,
                       fmt::format("an agent answers on port {}: offline (it has no answer from the cloud)", port),
                       "see the checks above, and the agent's log (journalctl -u quorvel-agent)");
    co_return fail(name,
                   fmt::format("port {} is held by something else: it answered {} {} to GET /state with {}", port,
                               answer->status, answer->reason, body_excerpt(answer->body)),
                   other_hint);
}

}  // namespace velkari::check
