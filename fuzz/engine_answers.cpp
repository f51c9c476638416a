// The container engine's JSON answers: the container list, an inspection, a create answer, an error
// body, the pull-progress stream and the version header. Every reader gets the whole input; the
// version reader gets its first line.
#include <boost/json.hpp>

#include "fuzz_util.hpp"
#include "support/docker/detail.hpp"

namespace json = boost::json;
namespace docker = velkari::support::docker;
using velkari::fuzz::check;

namespace {

// The pull as the client reads it, the answer arriving in pieces of `piece` bytes.
docker::Result<void> read_progress(std::string_view body, std::size_t piece) {
    std::string pending;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        pending.append(body.substr(at, piece));
        if (auto r = docker::detail::check_progress_lines(pending); !r) return r;
        check(pending.find('\n') == std::string::npos, "only an unfinished line stays pending");
    }
    return docker::detail::check_progress_line(pending);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkari::fuzz::quiet_agent_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view body = velkari::fuzz::text_of(bytes, size);

    if (auto list = docker::detail::parse_container_list(body)) {
        check(json::parse(json::string_view(body.data(), body.size())).as_array().size() == list->size(),
              "one summary per listed container");
    }
    if (auto inspected = docker::detail::parse_inspection(std::string(body)))
        check(inspected->json == body, "the inspection keeps the answer");
    (void)docker::detail::parse_created(body);
    (void)docker::detail::engine_message(body, "Internal Server Error");

    // Where the answer breaks into pieces must not change the outcome of a pull.
    const auto whole = read_progress(body, body.size() + 1);
    const auto pieces = read_progress(body, size > 0 ? bytes[0] % 7 + 1 : 1);
    check(whole.has_value() == pieces.has_value(), "a pull's outcome does not depend on the pieces");
    if (!whole) check(whole.error().message == pieces.error().message, "nor does its error");

    const std::string version = docker::detail::choose_version(velkari::fuzz::split_line(body).first);
    check(docker::detail::version_at_least(version, 1, 43) == (version == docker::api_version),
          "a lower version is chosen only when the engine reports one");
    return 0;
}
