/*
 * Runs a child process to its end while collecting both output streams, and turns raw bytes into
 * valid UTF-8. run_command creates the pipes, spawns the child, closes its own copies of the write
 * ends, reads until both streams end and only then collects the exit status. run_command_async
 * passes the same call to the offload helper. Output stays raw bytes; callers that need text pass
 * it through lossy_utf8.
 */
#include "parts/system_info/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/async/offload.hpp"
#include "support/codec/utf8.hpp"

extern char** environ;

namespace velkari::parts::system_info {
namespace {

// Closes its descriptor on scope exit, so the early returns below leak no pipe ends. reset sets it
// to -1, which keeps the destructor from closing the number a second time.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The length of the maximal prefix of a well-formed sequence at `at` (at least 1): the bytes one U+FFFD replaces.
std::size_t invalid_run(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(at);
    std::size_t need = lead >= 0xF0 && lead <= 0xF4   ? 4
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                                                      : 0;
    // Continuation bytes, C0, C1 and F5 to FF cannot begin a sequence, so each is replaced on its
    // own.
    if (need == 0) return 1;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range depends on the lead
    // These four limits exclude overlong forms (E0, F0), surrogates (ED) and code points above
    // U+10FFFF (F4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    std::size_t n = 1;
    // For E2 82 41 three bytes are needed; 82 fits and 41 does not, so the run is 2 and the 41
    // survives as the letter A.
    for (; n < need && at + n < s.size(); ++n) {
        unsigned char c = byte(at + n);
        if (n == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
    }
    return n;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        auto bad = support::codec::first_invalid_utf8(bytes);
        if (!bad) {
            text.append(bytes);
            break;
        }
        text.append(bytes.substr(0, *bad));
        text.append("\xEF\xBF\xBD");
        // invalid_run returns at least 1, so the loop moves forward on each pass.
        bytes.remove_prefix(*bad + invalid_run(bytes, *bad));
    }
    return text;
}

std::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv, bool plain_locale) {
    const std::string name = argv.empty() ? std::string() : argv[0];
    auto failed = [&](int error) { return std::unexpected("could not start " + name + ": " + std::strerror(error)); };
    if (argv.empty()) return failed(EINVAL);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of children started elsewhere in the process. The
    // copies that dup2 makes as 1 and 2 do not carry the flag and stay open in the child.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failed(errno);
    Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return failed(errno);
    Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added, so closing from 3 upwards has to come after
    // the write ends were duplicated.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    // Asio opens its sockets without close-on-exec; none of them may reach the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (plain_locale) {
        static char c_locale[] = "LC_ALL=C";
        // An inherited LC_ALL is dropped before the new one is added, so the child does not see
        // two entries.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
        env.push_back(c_locale);
        env.push_back(nullptr);
    }
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), plain_locale ? env.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return failed(spawned);
    // While the parent holds a write end, read would never report end of file and the loop below
    // would not finish.
    out_write.reset();
    err_write.reset();

    CommandOutput output;
    std::array<pollfd, 2> fds{pollfd{out_read.fd, POLLIN, 0}, pollfd{err_read.fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&output.out, &output.err};
    int open_streams = 2;
    char chunk[65536];
    // Both pipes are drained together. Reading one to its end first could deadlock, with the child
    // blocked on a full second pipe.
    while (open_streams > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_streams;
            }
        }
    }

    int status = 0;
    // Repeats when a signal interrupts the wait; the child is reaped here, so it does not remain a
    // zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    output.exited = WIFEXITED(status);
    output.status = output.exited ? WEXITSTATUS(status) : -1;
    return output;
}

support::async::awaitable<std::expected<CommandOutput, std::string>> run_command_async(std::vector<std::string> argv) {
    // The lambda owns argv, so the arguments live as long as the offloaded work does.
    auto run = [argv = std::move(argv)] { return run_command(argv); };
    co_return co_await support::async::offload(std::move(run));
}

}  // namespace velkari::parts::system_info
