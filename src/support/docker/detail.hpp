// What the engine client reads from the engine, apart from the connection: the JSON answers, the
// version header, the pull-progress lines and the framing of multiplexed log streams. Plain
// functions over bytes, so tests and fuzz targets reach them without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/docker/client.hpp"

namespace velkari::support::docker::detail {

// A single progress line or log frame larger than this is not something the engine sends.
inline constexpr std::size_t item_limit = std::size_t(16) << 20;

Error make_error(Error::Kind kind, std::string message, unsigned status = 0);

// The version to speak: the engine's reported "major.minor" when it is below ours, else ours.
std::string choose_version(std::string_view reported);
// Whether a "major.minor" version is at least major.minor.
bool version_at_least(std::string_view version, int major, int minor);

// The engine's error message from an error answer's body: {"message": "..."} or the text itself,
// or the status line's reason when the body is empty.
std::string engine_message(std::string_view body, std::string_view reason);

// The body of GET /containers/json.
Result<std::vector<ContainerSummary>> parse_container_list(std::string_view body);
// The body of GET /containers/{id}/json, kept whole in the result.
Result<ContainerInspect> parse_inspection(std::string body);
// The body of POST /containers/create.
Result<CreatedContainer> parse_created(std::string_view body);

// What a pull fetched, from its progress lines: per layer, the bytes the engine reported downloaded
// ("Downloading" with progressDetail.current), the layer's whole size once its download completed.
class PullProgress {
public:
    void note(std::string_view id, std::string_view status, std::uint64_t current, std::uint64_t total);
    std::uint64_t downloaded() const;

private:
    struct Layer {
        std::uint64_t current = 0;
        std::uint64_t total = 0;
    };
    std::map<std::string, Layer, std::less<>> layers_;
};

// Checks one line of pull progress; an error object ends the pull. Notes the line in `progress`
// when one is given.
Result<void> check_progress_line(std::string_view line, PullProgress* progress = nullptr);
// Checks the complete lines at the front of `pending` and removes them; an unfinished line stays.
Result<void> check_progress_lines(std::string& pending, PullProgress* progress = nullptr);

// A multiplexed log stream is a series of frames: an 8-byte head (stream kind, three unused bytes,
// big-endian payload size) and the payload. Gives the frame at `start` and moves `start` past it;
// nothing while that frame is incomplete; an error for a frame larger than item_limit.
Result<std::optional<LogChunk>> take_log_frame(std::string_view pending, std::size_t& start);
// Drops the frames taken so far once nothing else is left, or once they hold more than 1 MiB.
void drop_taken_frames(std::string& pending, std::size_t& start);

}  // namespace velkari::support::docker::detail
