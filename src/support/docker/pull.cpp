// The pull-progress reader and how it ends.
//
// The reader runs inside the caller's request, on the request's strand, and owns the connection (a
// local of its frame). It ends in one of these ways, and in each the connection's socket is closed
// when the frame goes, which is when the reader returns or its frame is destroyed:
// - the stream ends (the last chunk): the line left without a line feed is checked, then success;
// - the engine reports an error in a line: Kind::stream with the engine's message;
// - the stream stays silent for the progress limit (re-armed before every read): Beast's timer
//   closes the socket and the read fails; the pull fails as Kind::timeout, "no progress for ...".
//   The engine's own read of a silent registry goes on; a later pull of the same image still works;
// - the connection fails, or a line outgrows what the engine sends: that error;
// - the caller gives up (its coroutine destroyed, the runtime shut down): the frame is destroyed
//   at the suspended read.
// Whichever way, what the layers fetched so far is counted as data use, once.
#include "support/docker/pull.hpp"

#include <fmt/format.h>

#include <string>

#include "support/docker/detail.hpp"
#include "support/net/usage.hpp"

namespace velkari::support::docker::detail {

namespace {

// "2 minutes", "30 seconds", "500 ms".
std::string span_text(std::chrono::steady_clock::duration span) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    if (ms > 0 && ms % 60'000 == 0) return ms == 60'000 ? "1 minute" : fmt::format("{} minutes", ms / 60'000);
    if (ms % 1000 == 0) return ms == 1000 ? "1 second" : fmt::format("{} seconds", ms / 1000);
    return fmt::format("{} ms", ms);
}

}  // namespace

awaitable<Result<void>> read_pull_progress(Connection connection, std::chrono::steady_clock::duration progress_limit) {
    // The layers the engine fetched count as the agent's data use, however the pull ends.
    struct Counted {
        PullProgress progress;
        ~Counted() { net::count(net::Purpose::pulls, {0, progress.downloaded()}); }
    } counted;
    std::string pending;
    for (;;) {
        // The stream lasts as long as the pull, but each wait for more of it is bounded.
        connection.expires_after(progress_limit);
        auto more = co_await connection.read_piece(pending);
        if (!more) {
            if (more.error().kind == Error::Kind::timeout)
                co_return std::unexpected(
                    make_error(Error::Kind::timeout,
                               "reading the pull progress: no progress for " + span_text(progress_limit)));
            co_return std::unexpected(more.error());
        }
        if (auto r = check_progress_lines(pending, &counted.progress); !r) co_return std::unexpected(r.error());
        if (!*more) break;
        if (pending.size() > item_limit)
            co_return std::unexpected(make_error(Error::Kind::malformed, "a progress line is too long"));
    }
    if (auto r = check_progress_line(pending, &counted.progress); !r) co_return std::unexpected(r.error());
    co_return Result<void>{};
}

}  // namespace velkari::support::docker::detail
