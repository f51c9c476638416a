#include "parts/deploy/zip_manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "parts/constants/constants.hpp"
#include "parts/deploy/paths.hpp"
#include "support/async/offload.hpp"
#include "support/codec/utf8.hpp"
#include "support/http/client.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::deploy {

namespace fs = std::filesystem;
namespace http = support::http;

bool is_single_component(std::string_view program_id) {
    return !program_id.empty() && program_id != "." && program_id != ".." &&
           program_id.find('/') == std::string_view::npos && program_id.find('\0') == std::string_view::npos;
}

std::expected<void, std::error_code> recreate_directory(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(ec);
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

ZipManager::ZipManager() : ZipManager(Options{std::string(constants::programs_dir), std::chrono::minutes(5)}) {}

ZipManager::ZipManager(Options options) : options_(std::move(options)) {}

std::string ZipManager::bundle_dir(std::string_view program_id) const {
    return ensure_trailing_slash(options_.programs_dir) + std::string(program_id);
}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

StagedBundle& StagedBundle::operator=(StagedBundle&& other) noexcept {
    if (this != &other) {
        if (lock_fd_ >= 0) ::close(lock_fd_);
        path_ = std::move(other.path_);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

StagedBundle::~StagedBundle() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

constexpr std::string_view staging_mark = ".staging-";
constexpr std::string_view retired_mark = ".retired-";
constexpr std::string_view download_mark = ".download-";
constexpr std::size_t suffix_length = 10;
constexpr std::string_view suffix_letters = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string random_suffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, suffix_letters.size() - 1);
    std::string suffix;
    for (std::size_t i = 0; i < suffix_length; ++i) suffix += suffix_letters[pick(generator)];
    return suffix;
}

// "<programs>/.<id>.staging-xxxx": hidden and beside the bundle directory, on the same file system.
std::string sibling_path(const std::string& bundle_dir, std::string_view mark) {
    const fs::path dir(bundle_dir);
    return dir.parent_path().string() + "/." + dir.filename().string() + std::string(mark) + random_suffix();
}

// A leftover's kind: the word its removal line uses, and whether it is a directory (a staged or
// retired bundle) or a file (a downloaded archive).
struct CopyKind {
    std::string_view mark;
    std::string_view word;
    bool directory;
};
constexpr CopyKind copy_kinds[] = {{staging_mark, "staging", true},
                                   {retired_mark, "retired", true},
                                   {download_mark, "downloaded", false}};

// The kind of a name that sibling_path makes, nothing for any other name.
std::optional<CopyKind> copy_kind(std::string_view name) {
    if (!name.starts_with('.') || name.size() <= suffix_length) return std::nullopt;
    const std::string_view suffix = name.substr(name.size() - suffix_length);
    if (suffix.find_first_not_of(suffix_letters) != std::string_view::npos) return std::nullopt;
    const std::string_view rest = name.substr(1, name.size() - 1 - suffix_length);
    for (const auto& kind : copy_kinds) {
        if (rest.ends_with(kind.mark) && is_single_component(rest.substr(0, rest.size() - kind.mark.size())))
            return kind;
    }
    return std::nullopt;
}

enum class Removal { removed, gone, held, failed };

// Removes a leftover unless a live deployment holds its lock (see StagedBundle and DownloadFile).
// Anything but a directory (a file, for a downloaded archive) is not such a copy and stays.
Removal remove_unheld(const std::string& path, bool directory, std::error_code& ec) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Removal::gone;
        ec = std::error_code(errno, std::system_category());
        return Removal::failed;
    }
    struct stat st {};
    if (!directory && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return Removal::gone;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) {
        if (directory) fs::remove_all(path, ec);
        else if (::unlink(path.c_str()) != 0 && errno != ENOENT) ec = std::error_code(errno, std::system_category());
    }
    ::close(fd);
    if (held) return Removal::held;
    return ec ? Removal::failed : Removal::removed;
}

// Leftovers of a deployment that was interrupted (the agent killed while downloading, unpacking or
// swapping).
void remove_leftovers(const std::string& bundle_dir, std::string_view program_id) {
    std::error_code ec;
    const fs::path parent = fs::path(bundle_dir).parent_path();
    for (const auto& kind : copy_kinds) {
        const std::string prefix = "." + std::string(program_id) + std::string(kind.mark);
        std::vector<fs::path> found;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
        for (const auto& path : found) {
            std::error_code ignored;
            (void)remove_unheld(path.string(), kind.directory, ignored);
        }
    }
}

// A new staging directory beside the bundle directory, created and locked; nothing with errno set.
// Another agent's start-up clearing may take the directory between its creation and its lock: a
// directory found locked by someone else or already unlinked is given up for a new name.
std::optional<StagedBundle> new_staging_directory(const std::string& bundle_dir) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string path = sibling_path(bundle_dir, staging_mark);
        if (::mkdir(path.c_str(), 0777) != 0) return std::nullopt;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            const int err = errno;
            ::rmdir(path.c_str());
            errno = err;
            return std::nullopt;
        }
        StagedBundle staged(std::move(path), fd);
        // A file system without flock only loses the protection against another agent's clearing.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_nlink == 0) continue;
        return staged;
    }
    errno = EBUSY;
    return std::nullopt;
}

// The downloaded archive: a hidden file beside the bundle directory, so on the file system the
// bundle is unpacked to (never in memory: a bundle may be larger than the device's free memory).
// Locked like a staging directory while it lives, and removed when it ends, whatever the outcome.
class DownloadFile {
public:
    // Created empty and locked (0600: the archive is the agent's own); nothing with errno set.
    static std::optional<DownloadFile> create(const std::string& bundle_dir) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string path = sibling_path(bundle_dir, download_mark);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return std::nullopt;
            }
            DownloadFile file(std::move(path), fd);
            // Taken by another agent's start-up clearing between creation and lock: that one removes it.
            struct stat st {};
            if ((::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ||
                (::fstat(fd, &st) == 0 && st.st_nlink == 0)) {
                file.path_.clear();
                continue;
            }
            return file;
        }
        errno = EBUSY;
        return std::nullopt;
    }

    DownloadFile(DownloadFile&& other) noexcept
        : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}
    DownloadFile& operator=(DownloadFile&& other) noexcept {
        if (this != &other) {
            release();
            path_ = std::exchange(other.path_, {});
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~DownloadFile() { release(); }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    DownloadFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    void release() {
        if (!path_.empty()) ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
        path_.clear();
        fd_ = -1;
    }

    std::string path_;
    int fd_ = -1;
};

// Writes the whole buffer at the offset; 0, or the errno of the failure.
int write_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Bytes an unprivileged writer may still use on the file system of the file.
std::optional<std::uint64_t> free_bytes(int fd) {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0) return std::nullopt;
    return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

// Whether the file system has room for `bytes` more and the margin; logs the failure line
// ("download" or "unpack" names the step).
bool room_for(int fd, std::uint64_t bytes, std::uint64_t margin, std::string_view step, const std::string& program_id,
              const std::string& programs_dir) {
    const auto free = free_bytes(fd);
    if (!free || *free >= bytes + margin) return true;
    log::error(log::targets::deploy,
               "Not enough room to {} the bundle of program {}: {} bytes needed ({} and a margin of {}), {} bytes "
               "free in '{}'",
               step, program_id, bytes + margin, bytes, margin, *free, programs_dir);
    return false;
}

// "bytes <first>-<last>/<total or *>" of a partial answer.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<ContentRange> parse_content_range(const http::Response& head) {
    const http::Header* header = http::find_header(head, "Content-Range");
    if (!header) return std::nullopt;
    std::string_view text = header->value;
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = decimal(text.substr(0, dash));
    auto last = decimal(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    if (text.substr(slash + 1) != "*") {
        range.total = decimal(text.substr(slash + 1));
        if (!range.total || *range.total <= *last) return std::nullopt;
    }
    return range;
}

// The validator a resumed request names in If-Range: a strong entity tag, else the modification date.
std::string validator_of(const http::Response& head) {
    if (const auto* etag = http::find_header(head, "ETag");
        etag && !etag->value.starts_with("W/") && !etag->value.empty())
        return etag->value;
    if (const auto* modified = http::find_header(head, "Last-Modified")) return modified->value;
    return {};
}

bool accepts_byte_ranges(const http::Response& head) {
    const auto* header = http::find_header(head, "Accept-Ranges");
    if (!header) return false;
    std::string_view text = header->value;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view token = text.substr(start, end - start);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (token.size() == 5 && std::equal(token.begin(), token.end(), "bytes",
                                            [](char a, char b) { return std::tolower((unsigned char)a) == b; }))
            return true;
        start = end + 1;
    }
    return false;
}

constexpr int max_resumptions = 5;
// The body goes to the file a piece of this size at a time, each written off the event loop.
constexpr std::size_t write_piece = 256 * 1024;

// The pause before the n-th further attempt (from 0): the first pause doubled n times, give or take
// a fifth, so that devices cut off together do not all come back at the same moment.
std::chrono::milliseconds pause_before(int retry, std::chrono::milliseconds first) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return std::chrono::milliseconds(static_cast<std::int64_t>(double(first.count() << retry) * jitter(generator)));
}

// Downloads the bundle into the file. An attempt that breaks off mid-body (the connection cut, or
// no bytes for the inactivity limit) is followed by another after a pause, up to 5 further ones:
// it asks for the rest when the server offered byte ranges and a validator, else starts over. What
// cannot be spliced safely (a range that starts elsewhere, a changed validator, more bytes than
// announced) ends the attempt and the next one starts over. Every failure is logged; false then.
awaitable<bool> fetch_bundle(const std::string& url, const std::string& program_id, const DownloadFile& file,
                             const ZipManager::Options& options) {
    const std::string shown = http::loggable_url(url);
    std::uint64_t have = 0;               // bytes of the bundle in the file
    std::string validator;                // of the answer those bytes came from
    bool resumable = false;               // that answer offered byte ranges, and a validator
    std::optional<std::uint64_t> total;   // the bundle's whole length, once announced
    bool answered = false;                // an attempt has had an answer: later failures are retried
    auto buffer = std::make_unique_for_overwrite<char[]>(write_piece);

    // Offloaded file work; `have` moves only once bytes are written.
    const auto truncate = [&file]() -> awaitable<int> {
        auto cut = [&file] { return ::ftruncate(file.fd(), 0) == 0 ? 0 : errno; };
        co_return co_await support::async::offload(cut);
    };
    const auto write_failed = [&](int err) {
        log::error(log::targets::deploy, "Failed to write the bundle to '{}': {}", file.path(), std::strerror(err));
        return false;
    };

    for (int retry = 0;; ++retry) {
        std::string broke;         // why this attempt failed, when another one may mend it
        bool before_answer = false;
        bool start_over = false;  // the bytes in the file cannot be continued
        http::DownloadOptions download;
        download.inactivity_timeout = options.inactivity;
        download.https_only = true;
        const bool ranged = have > 0;
        if (ranged) download.headers = {{"Range", "bytes=" + std::to_string(have) + "-"}, {"If-Range", validator}};
        auto opened = co_await http::open_download(url, std::move(download));
        if (!opened) {
            if (!answered) {
                log::error(log::targets::deploy, "Failed to download ZIP from {}: {}", shown, opened.error().message);
                co_return false;
            }
            broke = opened.error().message;
            before_answer = true;
        } else {
            answered = true;
            const http::Response& head = opened->head();
            const auto length = opened->content_length();
            std::optional<std::uint64_t> end;  // where the answer's bytes must stop in the file
            bool take = true;
            if (ranged && head.status == 416) {
                broke = "the server refused the range";
                start_over = true;
                take = false;
            } else if (head.status < 200 || head.status > 299) {
                std::string status = std::to_string(head.status);
                if (!head.reason.empty()) status += " " + head.reason;
                log::error(log::targets::deploy, "Failed to download ZIP: {} returned status {}", shown, status);
                co_return false;
            } else if (head.status == 206) {
                const auto range = parse_content_range(head);
                const std::string now = validator_of(head);
                take = false;
                start_over = true;
                if (!range || range->first != have)
                    broke = "the server sent a range that does not start at byte " + std::to_string(have);
                else if (ranged && !now.empty() && now != validator) broke = "the bundle changed on the server";
                else if ((range->total && total && *range->total != *total) ||
                         (length && *length != range->last - range->first + 1))
                    broke = "the server's range does not match the bundle";
                else {
                    take = true;
                    start_over = false;
                    end = range->last + 1;
                    if (range->total) total = range->total;
                    if (!ranged) {
                        validator = now;
                        resumable = accepts_byte_ranges(head) && !validator.empty();
                    }
                }
            } else {
                // The whole bundle, also as the answer to a range (the server ignores ranges, or the
                // bundle changed): the file starts over.
                if (have > 0) {
                    if (const int err = co_await truncate()) co_return write_failed(err);
                    log::info(log::targets::deploy, "Restarting bundle download for program {} from the first byte",
                              program_id);
                    have = 0;
                }
                validator = validator_of(head);
                resumable = accepts_byte_ranges(head) && !validator.empty();
                total = length;
                end = length;
            }
            if (take && length &&
                !room_for(file.fd(), *length, options.room_margin, "download", program_id, options.programs_dir))
                co_return false;
            while (take) {
                auto piece = co_await opened->read(std::span<char>(buffer.get(), write_piece));
                if (end && have + piece.size > *end) {
                    broke = "the answer is longer than it announced";
                    start_over = true;
                    break;
                }
                if (piece.size > 0) {
                    auto write = [&file, &buffer, size = piece.size, at = have] {
                        return write_at(file.fd(), buffer.get(), size, at);
                    };
                    if (const int err = co_await support::async::offload(write)) co_return write_failed(err);
                    have += piece.size;
                }
                if (piece.error) {
                    broke = std::move(piece.error->message);
                    break;
                }
                if (piece.done) {
                    if ((end && have < *end) || (total && have < *total)) {
                        broke = "the answer ended before the end of the bundle";
                        break;
                    }
                    co_return true;
                }
            }
        }

        if (retry == max_resumptions) {
            if (before_answer) log::error(log::targets::deploy, "Failed to download ZIP from {}: {}", shown, broke);
            else log::error(log::targets::deploy, "Failed to read bytes from HTTP response: {}", broke);
            co_return false;
        }
        log::warn(log::targets::deploy, "Bundle download for program {} broke off at byte {}: {}", program_id, have,
                  broke);
        if (have > 0 && (start_over || !resumable)) {
            if (const int err = co_await truncate()) co_return write_failed(err);
            have = 0;
            total.reset();
        }
        co_await support::async::sleep_for(pause_before(retry, options.first_pause));
        if (have > 0)
            log::info(log::targets::deploy, "Resuming bundle download for program {} at byte {}", program_id, have);
        else
            log::info(log::targets::deploy, "Restarting bundle download for program {} from the first byte",
                      program_id);
    }
}

// The first part of the step: the checks, the download file and the download. Gives the file,
// or nothing (logged). `make_parents` creates a missing programs directory.
awaitable<std::optional<DownloadFile>> download(const std::string& bundle_url, const std::string& program_id,
                                                const std::string& bundle_dir, bool make_parents,
                                                const ZipManager::Options& options) {
    log::info(log::targets::deploy, "About to process bundle file for program {}", program_id);
    // The bundle directory is replaced below: it must be a direct child of the programs directory,
    // whatever the cloud sent as the id.
    if (!is_single_component(program_id)) {
        log::error(log::targets::deploy,
                   "Refusing to unpack the bundle of program '{}': the id is not a single path component", program_id);
        co_return std::nullopt;
    }
    // Leftovers of an interrupted deployment go first: their room counts for this one.
    auto prepare = [&]() -> std::optional<DownloadFile> {
        if (make_parents) {
            std::error_code ec;
            fs::create_directories(fs::path(bundle_dir).parent_path(), ec);
        }
        remove_leftovers(bundle_dir, program_id);
        auto made = DownloadFile::create(bundle_dir);
        if (!made)
            log::error(log::targets::deploy, "Failed to recreate directory '{}': {}", bundle_dir, std::strerror(errno));
        return made;
    };
    auto file = co_await support::async::offload(prepare);
    if (!file) co_return std::nullopt;
    if (!co_await fetch_bundle(bundle_url, program_id, *file, options)) {
        auto drop = [&file] {
            file.reset();
            return true;
        };
        (void)co_await support::async::offload(drop);
        co_return std::nullopt;
    }
    log::info(log::targets::deploy, "Bundle downloaded successfully for program {}", program_id);
    co_return file;
}

// Whether the programs' file system has room for the unpacked files (as the archive declares them).
bool room_to_unpack(const DownloadFile& file, const std::string& program_id, const ZipManager::Options& options) {
    const auto declared = unpacked_size(file.fd());
    return !declared || room_for(file.fd(), *declared, options.room_margin, "unpack", program_id, options.programs_dir);
}

}  // namespace

awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url, std::string program_id) {
    const std::string dir = bundle_dir(program_id);
    auto file = co_await download(bundle_url, program_id, dir, false, options_);
    if (!file) co_return false;
    log::info(log::targets::deploy, "Preparing bundle directory at '{}'", dir);
    // Deleting the old bundle and writing the new one are blocking file work: off the event loop.
    auto unpack = [&] {
        DownloadFile archive = std::move(*file);  // removed once unpacked, whatever happens
        if (!support::codec::is_valid_utf8(dir)) {
            log::error(log::targets::deploy, "Program path is not valid UTF-8: {}", dir);
            return false;
        }
        if (!room_to_unpack(archive, program_id, options_)) return false;
        if (auto made = recreate_directory(dir); !made) {
            log::error(log::targets::deploy, "Failed to recreate directory '{}': {}", dir, made.error().message());
            return false;
        }
        return extract_zip_file(archive.fd(), dir, program_id, dir);
    };
    co_return co_await support::async::offload(unpack);
}

awaitable<std::optional<StagedBundle>> ZipManager::download_and_stage_zip(std::string bundle_url,
                                                                          std::string program_id) {
    const std::string dir = bundle_dir(program_id);
    auto file = co_await download(bundle_url, program_id, dir, true, options_);
    if (!file) co_return std::nullopt;
    log::info(log::targets::deploy, "Preparing bundle directory at '{}'", dir);
    auto unpack = [&]() -> std::optional<StagedBundle> {
        DownloadFile archive = std::move(*file);  // removed once unpacked, whatever happens
        if (!support::codec::is_valid_utf8(dir)) {
            log::error(log::targets::deploy, "Program path is not valid UTF-8: {}", dir);
            return std::nullopt;
        }
        if (!room_to_unpack(archive, program_id, options_)) return std::nullopt;
        auto staging = new_staging_directory(dir);
        if (!staging) {
            log::error(log::targets::deploy, "Failed to recreate directory '{}': {}", dir, std::strerror(errno));
            return std::nullopt;
        }
        if (!extract_zip_file(archive.fd(), staging->path(), program_id, dir)) {
            std::error_code ec;
            fs::remove_all(staging->path(), ec);
            return std::nullopt;
        }
        return staging;
    };
    co_return co_await support::async::offload(unpack);
}

std::expected<std::optional<std::string>, std::error_code> swap_in_staged_bundle(const std::string& staging_dir,
                                                                                 const std::string& bundle_dir) {
    // Exchanging the two names is atomic; a first deployment has nothing to exchange with.
    if (::renameat2(AT_FDCWD, staging_dir.c_str(), AT_FDCWD, bundle_dir.c_str(), RENAME_EXCHANGE) == 0)
        return std::optional<std::string>(staging_dir);  // now the previous bundle
    if (errno == ENOENT && ::rename(staging_dir.c_str(), bundle_dir.c_str()) == 0) return std::optional<std::string>();
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without exchange: move the old bundle aside first.
        const std::string retired = sibling_path(bundle_dir, retired_mark);
        bool moved_aside = true;
        if (::rename(bundle_dir.c_str(), retired.c_str()) != 0) {
            if (errno != ENOENT) return std::unexpected(std::error_code(errno, std::system_category()));
            moved_aside = false;
        }
        if (::rename(staging_dir.c_str(), bundle_dir.c_str()) != 0) {
            const int err = errno;
            if (moved_aside) ::rename(retired.c_str(), bundle_dir.c_str());
            return std::unexpected(std::error_code(err, std::system_category()));
        }
        return moved_aside ? std::optional<std::string>(retired) : std::optional<std::string>();
    }
    return std::unexpected(std::error_code(errno, std::system_category()));
}

void discard_staged_bundle(const std::string& staging_dir) {
    std::error_code ec;
    fs::remove_all(staging_dir, ec);
}

void clear_interrupted_deployments(const std::string& programs_dir) {
    std::error_code ec;
    std::vector<std::pair<std::string, CopyKind>> found;
    for (fs::directory_iterator it(programs_dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto kind = copy_kind(it->path().filename().string())) found.emplace_back(it->path().string(), *kind);
    if (ec && ec != std::errc::no_such_file_or_directory)
        log::warn(log::targets::deploy, "Could not look for leftovers of interrupted deployments in '{}': {}",
                  programs_dir, ec.message());
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [path, copy] : found) {
        std::error_code failure;
        const std::string_view kind = copy.word;
        switch (remove_unheld(path, copy.directory, failure)) {
            case Removal::removed:
                log::info(log::targets::deploy, "Removed the {} copy '{}' of an interrupted deployment.", kind, path);
                break;
            case Removal::held:
                log::debug(log::targets::deploy, "Left '{}' alone: a deployment is using it.", path);
                break;
            case Removal::failed:
                log::warn(log::targets::deploy, "Could not remove the {} copy '{}' of an interrupted deployment: {}",
                          kind, path, failure.message());
                break;
            case Removal::gone: break;
        }
    }
}

awaitable<void> clear_interrupted_deployments() {
    (void)co_await support::async::offload([] {
        clear_interrupted_deployments(std::string(constants::programs_dir));
        return true;
    });
}

}  // namespace velkari::parts::deploy
