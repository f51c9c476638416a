#include "support/fs/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace velkari::support::fs {

namespace {

constexpr std::string_view pattern_suffix = ".tmp.XXXXXX";
constexpr std::string_view renaming = "could not rename";

// A new random name of the "<path>.tmp.XXXXXX" form.
std::string temporary_name(const std::filesystem::path& path) {
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    std::string name = path.string() + ".tmp.";
    for (int i = 0; i < 6; ++i) name += letters[pick(generator)];
    return name;
}

}  // namespace

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::string temporary = path.string() + std::string(pattern_suffix);
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    // The temporary file has no name (O_TMPFILE) until it is written and flushed, and gets one just
    // before the rename: a process killed meanwhile (kill -9, a fatal exit on another thread while
    // this one waits on the disk) leaves nothing behind. A file system without unnamed files
    // (overlayfs before Linux 6.6) gets a named one at once.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    bool named = false;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        named = true;
    }
    if (fd < 0) {
        const int code = errno;
        return std::unexpected(ReplaceError{code, "could not create " + temporary + ": " + std::strerror(code)});
    }
    // Every later failure closes `fd` (unless the close step failed) and removes a named temporary.
    bool fd_open = true;
    auto failed = [&](std::string_view step) {
        const int code = errno;  // before anything below can change it
        if (fd_open) ::close(fd);
        if (named) ::unlink(temporary.c_str());
        std::string message = std::string(step) + " " + temporary;
        if (step == renaming) message += " to " + path.string();
        return std::unexpected(ReplaceError{code, message + ": " + std::strerror(code)});
    };
    if (::fchmod(fd, mode) != 0) return failed("could not set the mode of");
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("could not write");
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return failed("could not flush");
    if (!named) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        for (int attempt = 0; !named; ++attempt) {
            temporary = temporary_name(path);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) named = true;
            else if (errno != EEXIST || attempt == 99) return failed("could not link");
        }
    }
    fd_open = false;
    if (::close(fd) != 0) return failed("could not close");
    if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(renaming);
    // The rename is only durable once the folder is flushed. The file is replaced either way, so a
    // failure here is not reported: the caller could do nothing about it.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace velkari::support::fs
