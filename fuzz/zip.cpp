// A program bundle unpacked into a fresh directory per input. Every call that creates, opens for
// writing, links or renames a path while the archive is unpacked must stay inside that directory
// (also after following links); afterwards the directory beside it is untouched and the bundle
// holds only directories and files of its own: no link of any kind.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_util.hpp"
#include "parts/deploy/zip_manager.hpp"

namespace fs = std::filesystem;
using velkari::fuzz::check;

namespace {

fs::path jail;         // holds the bundle directory and a file beside it
fs::path bundle;       // the directory each input is unpacked into
fs::path beside;       // a file that must stay as it is
constexpr std::string_view beside_text = "must stay as it is\n";
bool watching = false;  // only the extraction's own calls are checked

bool within(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

// The path as the kernel would resolve it, relative to `dirfd`.
fs::path resolved(int dirfd, const char* path) {
    fs::path p(path);
    if (p.is_relative()) {
        char base[PATH_MAX] = {};
        if (dirfd == AT_FDCWD) {
            if (!::getcwd(base, sizeof base)) base[0] = '\0';
        } else {
            const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
            const ssize_t n = ::readlink(link.c_str(), base, sizeof base - 1);
            base[n > 0 ? n : 0] = '\0';
        }
        p = fs::path(base) / p;
    }
    return p.lexically_normal();
}

// A path that the extraction writes must lie inside the bundle directory, lexically and once the
// links of its existing part are followed.
void check_write(int dirfd, const char* path, const char* call) {
    if (!watching || !path) return;
    const fs::path p = resolved(dirfd, path);
    if (!within(p, bundle)) {
        std::fprintf(velkari::fuzz::report_stream, "%s outside the bundle directory: %s\n", call, p.c_str());
        check(false, "the extraction writes only inside the bundle directory");
    }
    fs::path existing = p;
    std::error_code ec;
    while (!existing.empty() && existing != existing.root_path() && !fs::exists(fs::symlink_status(existing, ec)))
        existing = existing.parent_path();
    char real[PATH_MAX];
    if (::realpath(existing.c_str(), real) && !within(real, bundle)) {
        std::fprintf(velkari::fuzz::report_stream, "%s through a link out of the bundle directory: %s\n", call,
                     p.c_str());
        check(false, "the extraction follows no link out of the bundle directory");
    }
}

void check_link(const char* call) {
    if (!watching) return;
    std::fprintf(velkari::fuzz::report_stream, "%s during the extraction\n", call);
    check(false, "the extraction creates no links");
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// The open calls: their mode argument, which the caller passes only when the flags create a file,
// and the check of a call that may write.
mode_t checked_open(int dirfd, const char* path, int flags, va_list args, const char* call) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    if (writes(flags)) check_write(dirfd, path, call);
    return mode;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The calls that could put something on disk, checked and passed on to the C library.
extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = checked_open(AT_FDCWD, path, flags, args, "open");
    va_end(args);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = checked_open(AT_FDCWD, path, flags, args, "open64");
    va_end(args);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = checked_open(dirfd, path, flags, args, "openat");
    va_end(args);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    check_write(AT_FDCWD, path, "creat");
    static auto real = next<int (*)(const char*, mode_t)>("creat");
    return real(path, mode);
}

int mkdir(const char* path, mode_t mode) {
    check_write(AT_FDCWD, path, "mkdir");
    static auto real = next<int (*)(const char*, mode_t)>("mkdir");
    return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    check_write(dirfd, path, "mkdirat");
    static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
    return real(dirfd, path, mode);
}

int rename(const char* from, const char* to) {
    check_write(AT_FDCWD, from, "rename");
    check_write(AT_FDCWD, to, "rename");
    static auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int symlink(const char* target, const char* path) {
    check_link("symlink");
    static auto real = next<int (*)(const char*, const char*)>("symlink");
    return real(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) {
    check_link("symlinkat");
    static auto real = next<int (*)(const char*, int, const char*)>("symlinkat");
    return real(target, dirfd, path);
}

int link(const char* from, const char* to) {
    check_link("link");
    static auto real = next<int (*)(const char*, const char*)>("link");
    return real(from, to);
}

int linkat(int from_dirfd, const char* from, int to_dirfd, const char* to, int flags) {
    check_link("linkat");
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return real(from_dirfd, from, to_dirfd, to, flags);
}

}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkari::fuzz::quiet_agent_log();
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string made = (base / "qrv-fuzz-zip.XXXXXX").string();
    check(::mkdtemp(made.data()) != nullptr, "a temporary directory");
    jail = made;
    bundle = jail / "bundle";
    beside = jail / "beside.txt";
    std::ofstream(beside, std::ios::binary) << beside_text;
    std::atexit([] { fs::remove_all(jail); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    fs::remove_all(bundle);
    fs::create_directory(bundle);

    watching = true;
    velkari::parts::deploy::extract_zip(velkari::fuzz::text_of(bytes, size), bundle.string(), "fuzz-program",
                                        "/opt/quorvel/programs/fuzz-program");
    watching = false;

    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(jail)) {
        ++entries;
        check(entry.path() == bundle || entry.path() == beside, "nothing appears beside the bundle directory");
    }
    check(entries == 2, "nothing beside the bundle directory disappears");
    check(fs::is_regular_file(fs::symlink_status(beside)) && read_file(beside) == beside_text,
          "the file beside the bundle directory is untouched");
    check(fs::is_directory(fs::symlink_status(bundle)), "the bundle directory stays a directory");

    for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = fs::symlink_status(it->path());
        check(fs::is_directory(status) || fs::is_regular_file(status), "the bundle holds only directories and files");
        struct stat st {};
        check(::lstat(it->path().c_str(), &st) == 0, "an unpacked entry can be examined");
        if (S_ISREG(st.st_mode)) check(st.st_nlink == 1, "no file of the bundle is a hard link");
    }
    return 0;
}
