// Program log shipping: one program-logs run at a time (the supervisor replaces it), one follower
// per program container, each streaming the container's log from the engine, batching the lines
// and sending them through the channel manager. A program's stored position only moves past lines
// that were written to its channel, so a restarted follower resumes where shipping really stood.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "support/async/asio.hpp"
#include "support/async/watch.hpp"

namespace velkari::parts::cc {

// Ready log records with the timestamp text of each line, in the engine's order.
struct LogBatch {
    std::vector<std::string> records;
    std::vector<std::string> timestamps;
    std::size_t size() const { return records.size(); }
    bool empty() const { return records.empty(); }
    void clear() {
        records.clear();
        timestamps.clear();
    }
};

// How far a follower's lines have reached the channel, and whether that is stored yet. Each store
// replaces the position file (a journal commit and a write to the device's storage), so a burst of
// full batches stores at most every 5 seconds; a batch that is not full (the engine's backlog is
// shipped), a quiet second, the end or failure of the stream and the follower's end store it at once.
// The lag costs nothing after a restart: resuming already goes back 60 seconds before the stored line.
struct ShippedPosition {
    std::string unstored;  // timestamp text of the last line written since the last store
    std::chrono::steady_clock::time_point stored_at{};
};

// One run: lists the containers and the cloud's programs, starts a follower per program that has a
// container, and waits for its shutdown signal.
// A run that cannot open the engine ends with that failure, for the supervisor to report.
support::async::awaitable<std::expected<void, std::string>> run_program_logs(
    Context context, support::async::WatchReceiver<bool> shutdown);

// One follower: follows the program's log until the shutdown signal changes.
support::async::awaitable<void> start_program_logs(std::string program_id, Context context,
                                                   support::async::WatchReceiver<bool> shutdown,
                                                   std::filesystem::path positions_dir);

// The follower's work; ends only when the container is not running or the engine cannot be used.
support::async::awaitable<void> tail_logs(std::string program_id, Context context, std::filesystem::path positions_dir);

// Sends one batch to the program's channel, if one is open, then pauses 500 ms. The program's position
// advances to the last line written (unless its channel has missed pings), stored as `shipped`
// describes. Gives how many were written.
support::async::awaitable<std::size_t> send_batch_logs(std::string program_id, LogBatch batch,
                                                       channel_manager::SharedChannelManager channel_manager,
                                                       std::filesystem::path positions_dir, ShippedPosition& shipped);

// Stores the position of `shipped` if it has one unstored (unless the channel has missed pings).
void store_shipped_position(std::string_view program_id, ShippedPosition& shipped,
                            const std::filesystem::path& positions_dir);

}  // namespace velkari::parts::cc
