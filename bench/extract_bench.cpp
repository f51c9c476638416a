// Unpacks a ZIP archive the way a deployment does: the downloaded file's declared sizes read first
// (the room check), the target directory recreated, then every entry written from the file. Prints
// the wall time of the two parts.
// Usage: extract_bench <archive.zip> <target directory>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "parts/deploy/zip_manager.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <archive.zip> <target directory>\n", argv[0]);
        return 2;
    }
    using clock = std::chrono::steady_clock;
    auto seconds_since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };

    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    // The room check's part: the sizes the central directory declares.
    auto start = clock::now();
    const auto declared = velkari::parts::deploy::unpacked_size(fd);
    double sizes = seconds_since(start);

    // The extraction step proper: recreate the directory, write every entry.
    start = clock::now();
    std::string dir = argv[2];
    if (!declared || !velkari::parts::deploy::recreate_directory(dir)) return 1;
    bool ok = velkari::parts::deploy::extract_zip_file(fd, dir, "bench", dir);
    double extract = seconds_since(start);
    ::close(fd);
    std::printf("%.3f %.3f\n", sizes, extract);
    return ok ? 0 : 1;
}
