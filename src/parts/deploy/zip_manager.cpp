#include "parts/deploy/zip_manager.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <locale.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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

namespace {

std::string archive_error(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// The entry's name, or nothing when the archive's name cannot be read.
std::optional<std::string> entry_name(struct archive_entry* entry) {
    if (const char* name = archive_entry_pathname(entry)) return std::string(name);
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return std::string(utf8);
    return std::nullopt;
}

// libarchive converts names flagged as UTF-8 to the thread's locale; under the "C" locale a
// non-ASCII name would be lost. The extraction thread uses a UTF-8 character type meanwhile.
class Utf8NamesOnThisThread {
public:
    Utf8NamesOnThisThread() {
        utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8_) previous_ = ::uselocale(utf8_);
    }
    ~Utf8NamesOnThisThread() {
        if (!utf8_) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
    Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

private:
    locale_t utf8_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

// Writes the whole buffer at the offset; false with errno set on failure.
bool write_at(int fd, const void* data, std::size_t size, std::int64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now; a failure to close (a late write error) is reported.
    bool close() {
        int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

bool is_single_component(std::string_view program_id) {
    return !program_id.empty() && program_id != "." && program_id != ".." &&
           program_id.find('/') == std::string_view::npos && program_id.find('\0') == std::string_view::npos;
}

std::optional<std::string> enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.starts_with('/')) return std::nullopt;
    std::size_t depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view component = name.substr(start, end - start);
        if (component == "..") {
            if (depth == 0) return std::nullopt;
            --depth;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return std::string(name);
}

std::expected<void, std::error_code> recreate_directory(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(ec);
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

bool extract_zip(std::string_view data, const std::string& bundle_dir, const std::string& program_id,
                 const std::string& shown_dir) {
    Utf8NamesOnThisThread utf8_names;
    std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
    // The central-directory reader, plus the streaming one, which alone recognises an archive
    // that is nothing but its end record (no entries).
    archive_read_support_format_zip_seekable(a.get());
    archive_read_support_format_zip_streamable(a.get());
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
        log::error(log_target, "Failed to open ZIP archive for program {}: {}", program_id, archive_error(a.get()));
        return false;
    }
    log::info(log_target, "Starting file extraction to '{}' for program {}", shown_dir, program_id);

    for (std::size_t index = 0;; ++index) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            log::error(log_target, "Failed to get file at index {} from zip for program {}: {}", index, program_id,
                       archive_error(a.get()));
            return false;
        }
        // Reading the first block opens the entry's data: an encrypted entry or an unknown
        // compression method fails here, before anything is written for it.
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int first = archive_read_data_block(a.get(), &block, &size, &offset);
        if (first < ARCHIVE_WARN) {
            log::error(log_target, "Failed to get file at index {} from zip for program {}: {}", index, program_id,
                       archive_error(a.get()));
            return false;
        }

        std::string raw = entry_name(entry).value_or("");
        auto enclosed = entry_name(entry) ? enclosed_name(raw) : std::nullopt;
        if (!enclosed) {
            log::info(log_target, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", raw, program_id);
            continue;
        }
        std::string out = bundle_dir + "/" + *enclosed;
        const std::string shown = shown_dir + "/" + *enclosed;
        std::error_code ec;

        if (raw.ends_with('/') || raw.ends_with('\\')) {
            log::info(log_target, "Creating directory: '{}' for program {}", shown, program_id);
            fs::create_directories(out, ec);
            if (ec) {
                log::error(log_target, "Failed to create directory '{}': {}", shown, ec.message());
                return false;
            }
            continue;
        }

        fs::path parent = fs::path(out).parent_path();
        if (!parent.empty() && !fs::exists(fs::symlink_status(parent, ec))) {
            fs::create_directories(parent, ec);
            if (ec) {
                log::error(log_target, "Failed to create parent directory '{}': {}", fs::path(shown).parent_path().string(), ec.message());
                return false;
            }
        }
        log::info(log_target, "Extracting file: '{}' for program {}", shown, program_id);
        Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (fd.get() < 0) {
            log::error(log_target, "Failed to create file '{}': {}", shown, std::strerror(errno));
            return false;
        }
        auto copy_failed = [&](const std::string& why) {
            log::error(log_target, "Failed to copy content to file '{}': {}", shown, why);
            return false;
        };

        if (archive_entry_filetype(entry) == AE_IFLNK) {
            // Links are not recreated: the entry becomes a file holding the link text.
            const char* target = archive_entry_symlink_utf8(entry);
            if (!target) target = archive_entry_symlink(entry);
            if (target && !write_at(fd.get(), target, std::strlen(target), 0)) return copy_failed(std::strerror(errno));
        }
        // Every block is written straight from libarchive's buffer (the archive's own bytes for
        // stored entries). Any warning (a CRC mismatch, a wrong size) fails the entry.
        for (int status = first; status != ARCHIVE_EOF;) {
            if (status != ARCHIVE_OK) return copy_failed(archive_error(a.get()));
            if (size > 0 && !write_at(fd.get(), block, size, offset)) return copy_failed(std::strerror(errno));
            status = archive_read_data_block(a.get(), &block, &size, &offset);
        }
        if (!fd.close()) return copy_failed(std::strerror(errno));
    }
    log::info(log_target, "File extraction complete for program {}", program_id);
    return true;
}

bool extract_zip(std::string_view data, const std::string& bundle_dir, const std::string& program_id) {
    return extract_zip(data, bundle_dir, program_id, bundle_dir);
}

ZipManager::ZipManager() : ZipManager(Options{std::string(constants::programs_dir), std::chrono::minutes(5)}) {}

ZipManager::ZipManager(Options options) : options_(std::move(options)) {}

awaitable<std::optional<std::string>> ZipManager::download(std::string bundle_url, std::string program_id) {
    log::info(log_target, "About to process bundle file for program {}", program_id);
    // The bundle directory is replaced below: it must be a direct child of the programs directory,
    // whatever the cloud sent as the id.
    if (!is_single_component(program_id)) {
        log::error(log_target, "Refusing to unpack the bundle of program '{}': the id is not a single path component",
                   program_id);
        co_return std::nullopt;
    }

    http::DownloadOptions options;
    options.inactivity_timeout = options_.inactivity;
    options.https_only = true;
    auto answer = co_await http::download(bundle_url, options);
    if (!answer) {
        const auto& e = answer.error();
        if (e.stage == http::TransportError::Stage::body && (e.status < 200 || e.status > 299)) {
            log::error(log_target, "Failed to download ZIP: {} returned status {}", bundle_url, e.status);
        } else if (e.stage == http::TransportError::Stage::body) {
            log::error(log_target, "Failed to read bytes from HTTP response: {}", e.message);
        } else {
            log::error(log_target, "Failed to download ZIP from {}: {}", bundle_url, e.message);
        }
        co_return std::nullopt;
    }
    if (answer->status < 200 || answer->status > 299) {
        std::string status = std::to_string(answer->status);
        if (!answer->reason.empty()) status += " " + answer->reason;
        log::error(log_target, "Failed to download ZIP: {} returned status {}", bundle_url, status);
        co_return std::nullopt;
    }
    log::info(log_target, "Bundle downloaded successfully for program {}", program_id);
    co_return std::move(answer->body);
}

std::string ZipManager::bundle_dir(std::string_view program_id) const {
    return ensure_trailing_slash(options_.programs_dir) + std::string(program_id);
}

awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url, std::string program_id) {
    auto archive = co_await download(std::move(bundle_url), program_id);
    if (!archive) co_return false;
    std::string dir = bundle_dir(program_id);
    log::info(log_target, "Preparing bundle directory at '{}'", dir);
    if (!support::codec::is_valid_utf8(dir)) {
        log::error(log_target, "Program path is not valid UTF-8: {}", dir);
        co_return false;
    }
    // Deleting the old bundle and writing the new one are blocking file work: off the event loop.
    bool ok = co_await support::async::offload([&] {
        if (auto made = recreate_directory(dir); !made) {
            log::error(log_target, "Failed to recreate directory '{}': {}", dir, made.error().message());
            return false;
        }
        return extract_zip(*archive, dir, program_id);
    });
    co_return ok;
}

namespace {

constexpr std::string_view staging_mark = ".staging-";
constexpr std::string_view retired_mark = ".retired-";

std::string random_suffix() {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    std::string suffix;
    for (int i = 0; i < 10; ++i) suffix += letters[pick(generator)];
    return suffix;
}

// "<programs>/.<id>.staging-xxxx": hidden and beside the bundle directory, on the same file system.
std::string sibling_path(const std::string& bundle_dir, std::string_view mark) {
    const fs::path dir(bundle_dir);
    return dir.parent_path().string() + "/." + dir.filename().string() + std::string(mark) + random_suffix();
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
        for (const auto& path : found) fs::remove_all(path, ec);
    }
}

}  // namespace

awaitable<std::optional<std::string>> ZipManager::download_and_stage_zip(std::string bundle_url, std::string program_id) {
    auto archive = co_await download(std::move(bundle_url), program_id);
    if (!archive) co_return std::nullopt;
    const std::string dir = bundle_dir(program_id);
    log::info(log_target, "Preparing bundle directory at '{}'", dir);
    if (!support::codec::is_valid_utf8(dir)) {
        log::error(log_target, "Program path is not valid UTF-8: {}", dir);
        co_return std::nullopt;
    }
    auto staged = co_await support::async::offload([&]() -> std::optional<std::string> {
        std::error_code ec;
        fs::create_directories(fs::path(dir).parent_path(), ec);
        remove_leftovers(dir, program_id);
        const std::string staging = sibling_path(dir, staging_mark);
        if (::mkdir(staging.c_str(), 0777) != 0) {
            log::error(log_target, "Failed to recreate directory '{}': {}", dir, std::strerror(errno));
            return std::nullopt;
        }
        if (!extract_zip(*archive, staging, program_id, dir)) {
            fs::remove_all(staging, ec);
            return std::nullopt;
        }
        return staging;
    });
    co_return staged;
}

std::expected<void, std::error_code> install_staged_bundle(const std::string& staging_dir, const std::string& bundle_dir) {
    // Exchanging the two names is atomic; a first deployment has nothing to exchange with.
    if (::renameat2(AT_FDCWD, staging_dir.c_str(), AT_FDCWD, bundle_dir.c_str(), RENAME_EXCHANGE) == 0) {
        std::error_code ec;
        fs::remove_all(staging_dir, ec);  // now the previous bundle
        return {};
    }
    if (errno == ENOENT && ::rename(staging_dir.c_str(), bundle_dir.c_str()) == 0) return {};
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without exchange: move the old bundle aside first.
        std::error_code ec;
        const std::string retired = sibling_path(bundle_dir, retired_mark);
        if (::rename(bundle_dir.c_str(), retired.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(std::error_code(errno, std::system_category()));
        if (::rename(staging_dir.c_str(), bundle_dir.c_str()) != 0) {
            const int err = errno;
            ::rename(retired.c_str(), bundle_dir.c_str());
            return std::unexpected(std::error_code(err, std::system_category()));
        }
        fs::remove_all(retired, ec);
        return {};
    }
    return std::unexpected(std::error_code(errno, std::system_category()));
}

void discard_staged_bundle(const std::string& staging_dir) {
    std::error_code ec;
    fs::remove_all(staging_dir, ec);
}

}  // namespace velkari::parts::deploy
