// Unpacks a ZIP archive the way a deployment does: the whole file read into memory, the target
// directory recreated, then every entry written. Prints the wall time of the whole run.
// Usage: extract_bench <archive.zip> <target directory>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "parts/deploy/zip_manager.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <archive.zip> <target directory>\n", argv[0]);
        return 2;
    }
    using clock = std::chrono::steady_clock;
    auto seconds_since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };

    // The download's part: the bundle whole in memory.
    auto start = clock::now();
    std::string archive;
    {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 2;
        }
        in.seekg(0, std::ios::end);
        auto size = static_cast<std::size_t>(in.tellg());
        in.seekg(0);
        archive.resize_and_overwrite(size, [&](char* p, std::size_t n) {
            in.read(p, static_cast<std::streamsize>(n));
            return static_cast<std::size_t>(in.gcount());
        });
    }
    double read = seconds_since(start);

    // The extraction step proper: recreate the directory, write every entry.
    start = clock::now();
    std::string dir = argv[2];
    if (!velkari::parts::deploy::recreate_directory(dir)) return 1;
    bool ok = velkari::parts::deploy::extract_zip(archive, dir, "bench");
    double extract = seconds_since(start);
    std::printf("%.3f %.3f\n", read, extract);
    return ok ? 0 : 1;
}
