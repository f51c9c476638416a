// The program bundle: a ZIP archive downloaded into a file beside the bundle directories (resumed
// where the connection broke off) and unpacked from there into the program's bundle directory.
// libarchive stays inside zip_extract.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/async/asio.hpp"

namespace velkari::parts::deploy {

using support::async::awaitable;

// A bundle unpacked into a staging directory beside its program's bundle directory. The directory
// stays locked (flock) while this object lives: the start-up clearing of leftovers, in this agent
// process or another one on the same machine (tests run several side by side), must not take it.
class StagedBundle {
public:
    StagedBundle() = default;
    StagedBundle(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
    StagedBundle(StagedBundle&& other) noexcept;
    StagedBundle& operator=(StagedBundle&& other) noexcept;
    ~StagedBundle();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int lock_fd_ = -1;
};

class ZipManager {
public:
    // Download settings: https only (the bundle runs in a privileged container), redirects followed,
    // no overall limit, but no bytes for `inactivity` fails an attempt. A download that breaks off
    // mid-way is tried again up to 5 times, after pauses of `first_pause`, then twice as long each time.
    struct Options {
        std::string programs_dir;  // the parent of every bundle directory
        std::chrono::milliseconds inactivity{std::chrono::minutes(5)};
        std::chrono::milliseconds first_pause{std::chrono::seconds(1)};
        // Room the programs' file system keeps beyond the download and beyond the unpacked files.
        std::uint64_t room_margin = std::uint64_t(64) << 20;
    };

    ZipManager();
    explicit ZipManager(Options options);

    // Downloads the bundle and unpacks it into the program's bundle directory; every failure is
    // logged and gives false. A program id that is not a single path component fails before
    // anything is touched.
    awaitable<bool> download_and_extract_zip(std::string bundle_url, std::string program_id);

    // Downloads the bundle and unpacks it into a new staging directory beside the program's bundle
    // directory, which stays untouched (the log lines name the bundle directory, where the files
    // will be). Gives the staging directory; every failure is logged, leaves nothing behind and
    // gives nothing. Leftovers of an interrupted earlier deployment of the program are removed.
    awaitable<std::optional<StagedBundle>> download_and_stage_zip(std::string bundle_url, std::string program_id);

    // The program's bundle directory.
    std::string bundle_dir(std::string_view program_id) const;

private:
    Options options_;
};

// Puts a staged bundle in the place of the bundle directory (an atomic exchange where the file
// system allows it). The previous bundle, if there was one, is left under a hidden sibling name,
// returned for the caller to remove (removing a large tree takes a while; a left-over is cleared
// by the next staging of that program).
std::expected<std::optional<std::string>, std::error_code> swap_in_staged_bundle(const std::string& staging_dir,
                                                                                 const std::string& bundle_dir);
// Removes a staged bundle that will not be used.
void discard_staged_bundle(const std::string& staging_dir);

// Removes the staging and retired copies and the downloaded archives that interrupted deployments
// left beside the bundle directories in `programs_dir`, with an info line for each; copies that a running deployment
// holds (see StagedBundle) are left alone. For start-up.
void clear_interrupted_deployments(const std::string& programs_dir);
// The same for the programs directory, off the event loop.
awaitable<void> clear_interrupted_deployments();

// Removes whatever is at `path` (recursively; a symbolic link itself, not its target), then creates
// the directory, one level only, with permission bits 0777 before the umask.
std::expected<void, std::error_code> recreate_directory(const std::string& path);

// The entry name as a relative path that stays inside the directory it is joined to, or nothing:
// no NUL, not absolute, and ".." never climbs above the start. Otherwise the name unchanged.
std::optional<std::string> enclosed_name(std::string_view name);

// Whether a program id names exactly one directory entry below the programs directory.
bool is_single_component(std::string_view program_id);

// Unpacks a ZIP archive in memory into the existing directory `bundle_dir`, with the step's log
// lines; false after the first failure, with whatever was written so far left in place.
bool extract_zip(std::string_view archive, const std::string& bundle_dir, const std::string& program_id);
// The same, writing into `bundle_dir` while the log lines name the files under `shown_dir`.
bool extract_zip(std::string_view archive, const std::string& bundle_dir, const std::string& program_id,
                 const std::string& shown_dir);
// The same for the archive in the file `archive_fd` (read from its first byte, a block at a time).
bool extract_zip_file(int archive_fd, const std::string& bundle_dir, const std::string& program_id,
                      const std::string& shown_dir);

// What the entries of the archive in the file declare as their unpacked sizes, together; nothing
// when it is not a readable ZIP archive.
std::optional<std::uint64_t> unpacked_size(int archive_fd);

}  // namespace velkari::parts::deploy
