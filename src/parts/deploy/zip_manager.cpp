#include "parts/deploy/zip_manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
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

awaitable<std::optional<std::string>> ZipManager::download(std::string bundle_url, std::string program_id) {
    log::info(log::targets::deploy, "About to process bundle file for program {}", program_id);
    // The bundle directory is replaced below: it must be a direct child of the programs directory,
    // whatever the cloud sent as the id.
    if (!is_single_component(program_id)) {
        log::error(log::targets::deploy,
                   "Refusing to unpack the bundle of program '{}': the id is not a single path component", program_id);
        co_return std::nullopt;
    }

    http::DownloadOptions options;
    options.inactivity_timeout = options_.inactivity;
    options.https_only = true;
    auto answer = co_await http::download(bundle_url, options);
    if (!answer) {
        const auto& e = answer.error();
        if (e.stage == http::TransportError::Stage::body && (e.status < 200 || e.status > 299)) {
            log::error(log::targets::deploy, "Failed to download ZIP: {} returned status {}", bundle_url, e.status);
        } else if (e.stage == http::TransportError::Stage::body) {
            log::error(log::targets::deploy, "Failed to read bytes from HTTP response: {}", e.message);
        } else {
            log::error(log::targets::deploy, "Failed to download ZIP from {}: {}", bundle_url, e.message);
        }
        co_return std::nullopt;
    }
    if (answer->status < 200 || answer->status > 299) {
        std::string status = std::to_string(answer->status);
        if (!answer->reason.empty()) status += " " + answer->reason;
        log::error(log::targets::deploy, "Failed to download ZIP: {} returned status {}", bundle_url, status);
        co_return std::nullopt;
    }
    log::info(log::targets::deploy, "Bundle downloaded successfully for program {}", program_id);
    co_return std::move(answer->body);
}

std::string ZipManager::bundle_dir(std::string_view program_id) const {
    return ensure_trailing_slash(options_.programs_dir) + std::string(program_id);
}

awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url, std::string program_id) {
    auto archive = co_await download(std::move(bundle_url), program_id);
    if (!archive) co_return false;
    std::string dir = bundle_dir(program_id);
    log::info(log::targets::deploy, "Preparing bundle directory at '{}'", dir);
    if (!support::codec::is_valid_utf8(dir)) {
        log::error(log::targets::deploy, "Program path is not valid UTF-8: {}", dir);
        co_return false;
    }
    // Deleting the old bundle and writing the new one are blocking file work: off the event loop.
    bool ok = co_await support::async::offload([&] {
        if (auto made = recreate_directory(dir); !made) {
            log::error(log::targets::deploy, "Failed to recreate directory '{}': {}", dir, made.error().message());
            return false;
        }
        return extract_zip(*archive, dir, program_id);
    });
    co_return ok;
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

// "staging" or "retired" for a name that sibling_path makes, nothing for any other name.
std::optional<std::string_view> copy_kind(std::string_view name) {
    if (!name.starts_with('.') || name.size() <= suffix_length) return std::nullopt;
    const std::string_view suffix = name.substr(name.size() - suffix_length);
    if (suffix.find_first_not_of(suffix_letters) != std::string_view::npos) return std::nullopt;
    const std::string_view rest = name.substr(1, name.size() - 1 - suffix_length);
    for (const auto& [mark, kind] :
         {std::pair{staging_mark, std::string_view("staging")}, std::pair{retired_mark, std::string_view("retired")}}) {
        if (rest.ends_with(mark) && is_single_component(rest.substr(0, rest.size() - mark.size()))) return kind;
    }
    return std::nullopt;
}

enum class Removal { removed, gone, held, failed };

// Removes a staging or retired copy unless a live deployment holds its lock (see StagedBundle).
// Anything but a directory is not such a copy and stays.
Removal remove_unheld(const std::string& path, std::error_code& ec) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Removal::gone;
        ec = std::error_code(errno, std::system_category());
        return Removal::failed;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) fs::remove_all(path, ec);
    ::close(fd);
    if (held) return Removal::held;
    return ec ? Removal::failed : Removal::removed;
}

// Leftovers of a deployment that was interrupted (the agent killed while unpacking or swapping).
void remove_leftovers(const std::string& bundle_dir, std::string_view program_id) {
    std::error_code ec;
    const fs::path parent = fs::path(bundle_dir).parent_path();
    for (const auto& mark : {staging_mark, retired_mark}) {
        const std::string prefix = "." + std::string(program_id) + std::string(mark);
        std::vector<fs::path> found;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
        for (const auto& path : found) {
            std::error_code ignored;
            (void)remove_unheld(path.string(), ignored);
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

}  // namespace

awaitable<std::optional<StagedBundle>> ZipManager::download_and_stage_zip(std::string bundle_url,
                                                                          std::string program_id) {
    auto archive = co_await download(std::move(bundle_url), program_id);
    if (!archive) co_return std::nullopt;
    const std::string dir = bundle_dir(program_id);
    log::info(log::targets::deploy, "Preparing bundle directory at '{}'", dir);
    if (!support::codec::is_valid_utf8(dir)) {
        log::error(log::targets::deploy, "Program path is not valid UTF-8: {}", dir);
        co_return std::nullopt;
    }
    auto staged = co_await support::async::offload([&]() -> std::optional<StagedBundle> {
        std::error_code ec;
        fs::create_directories(fs::path(dir).parent_path(), ec);
        remove_leftovers(dir, program_id);
        auto staging = new_staging_directory(dir);
        if (!staging) {
            log::error(log::targets::deploy, "Failed to recreate directory '{}': {}", dir, std::strerror(errno));
            return std::nullopt;
        }
        if (!extract_zip(*archive, staging->path(), program_id, dir)) {
            fs::remove_all(staging->path(), ec);
            return std::nullopt;
        }
        return staging;
    });
    co_return staged;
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
    std::vector<std::pair<std::string, std::string_view>> found;
    for (fs::directory_iterator it(programs_dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto kind = copy_kind(it->path().filename().string())) found.emplace_back(it->path().string(), *kind);
    if (ec && ec != std::errc::no_such_file_or_directory)
        log::warn(log::targets::deploy, "Could not look for leftovers of interrupted deployments in '{}': {}",
                  programs_dir, ec.message());
    std::sort(found.begin(), found.end());
    for (const auto& [path, kind] : found) {
        std::error_code failure;
        switch (remove_unheld(path, failure)) {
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
