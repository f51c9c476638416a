// The framing of a multiplexed log stream, read the way the client reads it: the answer arrives in
// pieces (their sizes taken from the first byte), frames are taken as soon as they are whole.
// The frames must be the same whatever the pieces, and must rebuild the stream exactly.
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "support/docker/detail.hpp"

namespace docker = velkari::support::docker;
using velkari::fuzz::check;

namespace {

struct Outcome {
    std::vector<docker::LogChunk> frames;
    bool failed = false;
    bool ended_inside_a_frame = false;
};

Outcome read_stream(std::string_view stream, std::size_t piece) {
    Outcome out;
    std::string pending;
    std::size_t start = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        pending.append(stream.substr(at, piece));
        for (;;) {
            auto frame = docker::detail::take_log_frame(pending, start);
            if (!frame) {
                out.failed = true;
                return out;
            }
            if (!*frame) break;
            out.frames.push_back(std::move(**frame));
        }
        check(start <= pending.size(), "frames are taken from what arrived");
        docker::detail::drop_taken_frames(pending, start);
    }
    out.ended_inside_a_frame = pending.size() > start;
    return out;
}

unsigned char kind_byte(docker::StreamKind kind) {
    switch (kind) {
        case docker::StreamKind::stdin_: return 0;
        case docker::StreamKind::stdout_: return 1;
        case docker::StreamKind::stderr_: return 2;
        case docker::StreamKind::console: return 3;
    }
    return 3;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkari::fuzz::quiet_agent_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view stream = velkari::fuzz::text_of(bytes + 1, size - 1);
    const Outcome whole = read_stream(stream, stream.size() + 1);
    const Outcome pieces = read_stream(stream, bytes[0] % 16 + 1);

    check(whole.failed == pieces.failed, "an oversized frame fails whatever the pieces");
    if (whole.failed) return 0;
    check(whole.ended_inside_a_frame == pieces.ended_inside_a_frame, "the same stream ends inside a frame");
    check(whole.frames.size() == pieces.frames.size(), "the same frames whatever the pieces");
    std::string rebuilt;
    for (std::size_t i = 0; i < whole.frames.size(); ++i) {
        const auto& a = whole.frames[i];
        const auto& b = pieces.frames[i];
        check(a.kind == b.kind && a.bytes == b.bytes, "the same frame whatever the pieces");
        const std::size_t n = a.bytes.size();
        rebuilt += char(kind_byte(a.kind));
        rebuilt += stream.substr(rebuilt.size(), 3);  // the unused head bytes, as sent
        rebuilt += char(n >> 24);
        rebuilt += char(n >> 16);
        rebuilt += char(n >> 8);
        rebuilt += char(n);
        rebuilt += a.bytes;
    }
    const std::string_view sent = stream.substr(0, rebuilt.size());
    // A kind above 2 reads as the console; its byte is not kept.
    for (std::size_t at = 0, i = 0; i < whole.frames.size(); ++i) {
        if (whole.frames[i].kind == docker::StreamKind::console) rebuilt[at] = sent[at];
        at += 8 + whole.frames[i].bytes.size();
    }
    check(rebuilt == sent, "the frames rebuild the stream");
    check(whole.ended_inside_a_frame == (rebuilt.size() < stream.size()), "only an unfinished frame is left over");
    return 0;
}
