#include "support/fs/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velkari::support::fs {

namespace {
constexpr std::string_view renaming = "could not rename";
}

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::string temporary = path.string() + ".tmp.XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        return std::unexpected(ReplaceError{code, "could not create " + temporary + ": " + std::strerror(code)});
    }
    // Every later failure removes the temporary file; `fd` stays open until the close step.
    bool fd_open = true;
    auto failed = [&](std::string_view step) {
        const int code = errno;  // before anything below can change it
        if (fd_open) ::close(fd);
        ::unlink(temporary.c_str());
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
    fd_open = false;
    if (::close(fd) != 0) return failed("could not close");
    if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(renaming);
    // The rename is only durable once the folder is flushed. The file is replaced either way, so a
    // failure here is not reported: the caller could do nothing about it.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace velkari::support::fs
