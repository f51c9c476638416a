// Unpacking a bundle archive, from memory or from the downloaded file; apart from zip_manager.cpp,
// as it needs neither the network nor the event loop.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "parts/deploy/paths.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "support/log/log.hpp"

namespace velkari::parts::deploy {

namespace fs = std::filesystem;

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

namespace {

using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

ArchivePtr zip_reader() {
    ArchivePtr a(archive_read_new());
    // The central-directory reader, plus the streaming one, which alone recognises an archive
    // that is nothing but its end record (no entries).
    archive_read_support_format_zip_seekable(a.get());
    archive_read_support_format_zip_streamable(a.get());
    return a;
}

// The archive's bytes come from a file read in blocks of this size: memory stays the same
// whatever the archive's size.
constexpr std::size_t file_block = 128 * 1024;

// Opens the archive in the file from its first byte.
bool open_file(struct archive* a, int fd, std::size_t block) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        archive_set_error(a, errno, "cannot read the downloaded archive: %s", std::strerror(errno));
        return false;
    }
    return archive_read_open_fd(a, fd, block) == ARCHIVE_OK;
}

// Writes the entries of an opened archive, with the step's log lines.
bool extract_entries(struct archive* a, const std::string& bundle_dir, const std::string& program_id,
                     const std::string& shown_dir) {
    log::info(log::targets::deploy, "Starting file extraction to '{}' for program {}", shown_dir, program_id);

    for (std::size_t index = 0;; ++index) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            log::error(log::targets::deploy, "Failed to get file at index {} from zip for program {}: {}", index,
                       program_id, archive_error(a));
            return false;
        }
        // Reading the first block opens the entry's data: an encrypted entry or an unknown
        // compression method fails here, before anything is written for it.
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int first = archive_read_data_block(a, &block, &size, &offset);
        if (first < ARCHIVE_WARN) {
            log::error(log::targets::deploy, "Failed to get file at index {} from zip for program {}: {}", index,
                       program_id, archive_error(a));
            return false;
        }

        std::string raw = entry_name(entry).value_or("");
        auto enclosed = entry_name(entry) ? enclosed_name(raw) : std::nullopt;
        if (!enclosed) {
            log::info(log::targets::deploy, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
                      raw, program_id);
            continue;
        }
        std::string out = bundle_dir + "/" + *enclosed;
        const std::string shown = shown_dir + "/" + *enclosed;
        std::error_code ec;

        if (raw.ends_with('/') || raw.ends_with('\\')) {
            log::info(log::targets::deploy, "Creating directory: '{}' for program {}", shown, program_id);
            fs::create_directories(out, ec);
            if (ec) {
                log::error(log::targets::deploy, "Failed to create directory '{}': {}", shown, ec.message());
                return false;
            }
            continue;
        }

        fs::path parent = fs::path(out).parent_path();
        if (!parent.empty() && !fs::exists(fs::symlink_status(parent, ec))) {
            fs::create_directories(parent, ec);
            if (ec) {
                log::error(log::targets::deploy, "Failed to create parent directory '{}': {}",
                           fs::path(shown).parent_path().string(), ec.message());
                return false;
            }
        }
        log::info(log::targets::deploy, "Extracting file: '{}' for program {}", shown, program_id);
        Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (fd.get() < 0) {
            log::error(log::targets::deploy, "Failed to create file '{}': {}", shown, std::strerror(errno));
            return false;
        }
        auto copy_failed = [&](const std::string& why) {
            log::error(log::targets::deploy, "Failed to copy content to file '{}': {}", shown, why);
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
            if (status != ARCHIVE_OK) return copy_failed(archive_error(a));
            if (size > 0 && !write_at(fd.get(), block, size, offset)) return copy_failed(std::strerror(errno));
            status = archive_read_data_block(a, &block, &size, &offset);
        }
        if (!fd.close()) return copy_failed(std::strerror(errno));
    }
    log::info(log::targets::deploy, "File extraction complete for program {}", program_id);
    return true;
}

}  // namespace

bool extract_zip(std::string_view data, const std::string& bundle_dir, const std::string& program_id,
                 const std::string& shown_dir) {
    Utf8NamesOnThisThread utf8_names;
    ArchivePtr a = zip_reader();
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
        log::error(log::targets::deploy, "Failed to open ZIP archive for program {}: {}", program_id,
                   archive_error(a.get()));
        return false;
    }
    return extract_entries(a.get(), bundle_dir, program_id, shown_dir);
}

bool extract_zip(std::string_view data, const std::string& bundle_dir, const std::string& program_id) {
    return extract_zip(data, bundle_dir, program_id, bundle_dir);
}

bool extract_zip_file(int fd, const std::string& bundle_dir, const std::string& program_id,
                      const std::string& shown_dir) {
    Utf8NamesOnThisThread utf8_names;
    ArchivePtr a = zip_reader();
    if (!open_file(a.get(), fd, file_block)) {
        log::error(log::targets::deploy, "Failed to open ZIP archive for program {}: {}", program_id,
                   archive_error(a.get()));
        return false;
    }
    return extract_entries(a.get(), bundle_dir, program_id, shown_dir);
}

std::optional<std::uint64_t> unpacked_size(int fd) {
    Utf8NamesOnThisThread utf8_names;
    ArchivePtr a = zip_reader();
    // Small blocks: with the central-directory reader each header is a seek and one read.
    if (!open_file(a.get(), fd, 16 * 1024)) return std::nullopt;
    std::uint64_t total = 0;
    struct archive_entry* entry = nullptr;
    // The headers only; an archive damaged further on fails in the extraction, with its line.
    while (archive_read_next_header(a.get(), &entry) >= ARCHIVE_WARN) {
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            total += static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    return total;
}

}  // namespace velkari::parts::deploy
