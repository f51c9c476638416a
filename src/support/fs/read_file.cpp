/*
 * Collects a file in reads of up to 64 KiB until one returns 0, never asking its size, so /proc
 * files that report size 0 still come back whole.
 */
#include "support/fs/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velkari::support::fs {

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string content;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            content.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved before the close, which may overwrite errno; bytes already read are discarded.
            int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
    }
    ::close(fd);
    return content;
}

}  // namespace velkari::support::fs
