// The service-manager notifications against a datagram socket standing in for the manager.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log/log.hpp"
#include "support/notify/notify.hpp"

namespace notify = velkari::support::notify;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string random_suffix() {
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// The manager's end: a datagram socket bound to a path in a directory of its own, or to an
// abstract name ("@...").
class Manager {
public:
    // `abstract_name` binds that abstract name again after its manager has gone.
    explicit Manager(bool abstract, std::string abstract_name = {}) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length;
        if (abstract) {
            name_ = abstract_name.empty() ? "@qrv-notify-test-" + random_suffix() : abstract_name;
            std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            char dir[] = "/tmp/qrv-notify.XXXXXX";
            dir_ = ::mkdtemp(dir);
            name_ = dir_ + "/notify";
            std::memcpy(address.sun_path, name_.c_str(), name_.size() + 1);
            length = sizeof address;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0)
            throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    }
    ~Manager() {
        ::close(fd_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    const std::string& name() const { return name_; }

    // The next datagram, or nothing when none arrives within `wait`.
    std::optional<std::string> next(std::chrono::milliseconds wait = 10s) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        char buffer[512];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    std::string dir_;
    std::string name_;
};

// Sets the notification variables for one test and puts the previous values back.
class Environment {
public:
    Environment() {
        for (const char* name : names)
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
        clear();
    }
    ~Environment() {
        clear();
        for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    static void clear() {
        for (const char* name : names) ::unsetenv(name);
    }
    static constexpr const char* names[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

// The agent's runtime in small: an io_context run by `threads` workers until the object goes.
class Runtime {
public:
    explicit Runtime(int threads) : io_(threads), guard_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        io_.stop();
        for (auto& t : workers_) t.join();
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

TEST(Notifier, TakesAbsolutePathsAndAbstractNamesThatFitTheAddress) {
    const std::string longest_path = "/" + std::string(106, 'p');  // with its terminator, all of sun_path
    const std::string longest_abstract = "@" + std::string(107, 'a');  // the leading NUL and 107 bytes
    struct Case {
        std::string name;
        bool usable;
    };
    for (const auto& c : std::vector<Case>{{"/run/systemd/notify", true},
                                           {"@/org/freedesktop/systemd1/notify", true},
                                           {longest_path, true},
                                           {longest_path + "p", false},
                                           {longest_abstract, true},
                                           {longest_abstract + "a", false},
                                           {"", false},
                                           {"@", false},
                                           {"run/systemd/notify", false},
                                           {"vsock:2:1234", false}})
        EXPECT_EQ(notify::Notifier::for_socket(c.name).has_value(), c.usable) << c.name;
}

TEST(Notifier, SendsEachMessageAsOneDatagramToPathsAndAbstractNames) {
    for (bool abstract : {false, true}) {
        Manager manager(abstract);
        auto notifier = notify::Notifier::for_socket(manager.name());
        ASSERT_TRUE(notifier) << manager.name();
        ASSERT_TRUE(notifier->send("READY=1"));
        ASSERT_TRUE(notifier->send("WATCHDOG=1"));
        EXPECT_EQ(manager.next(), "READY=1") << manager.name();
        EXPECT_EQ(manager.next(), "WATCHDOG=1") << manager.name();
        EXPECT_EQ(manager.next(0ms), std::nullopt) << manager.name();
    }
}

TEST(Notifier, FailsInsteadOfWaitingWhenTheManagerIsGoneOrDoesNotRead) {
    std::optional<notify::Notifier> to_nobody;
    {
        Manager gone(false);
        to_nobody = notify::Notifier::for_socket(gone.name());
    }
    ASSERT_TRUE(to_nobody);
    auto sent = to_nobody->send("WATCHDOG=1");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), ENOENT);

    // A manager that reads nothing: its queue fills and a send fails at once rather than block.
    Manager stuck(false);
    auto notifier = notify::Notifier::for_socket(stuck.name());
    ASSERT_TRUE(notifier);
    std::expected<void, int> last;
    for (int i = 0; i < 100000 && last; ++i) last = notifier->send("WATCHDOG=1");
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), EAGAIN);
}

TEST(Notifier, LogsOneLineWhenMessagesStopGettingThroughAndOneWhenTheyDoAgain) {
    velkari::log::Capture capture;
    std::string name;
    std::optional<notify::Notifier> notifier;
    {
        Manager first(true);
        name = first.name();
        notifier = notify::Notifier::for_socket(name);
        ASSERT_TRUE(notifier);
        notifier->notify("READY=1");
        EXPECT_EQ(first.next(), "READY=1");
    }
    for (int i = 0; i < 3; ++i) notifier->notify("WATCHDOG=1");
    Manager back(true, name);
    notifier->notify("WATCHDOG=1");
    notifier->notify("WATCHDOG=1");
    EXPECT_EQ(back.next(), "WATCHDOG=1");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"WARN: Could not send WATCHDOG=1 to the service manager: Connection refused",
                                        "INFO: WATCHDOG=1 reached the service manager again."}));
}

TEST(WatchdogPeriod, IsHalfOfTheTimeOutWhenTheWatchdogWatchesThisProcess) {
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    struct Case {
        const char* usec;
        std::optional<std::string> pid;
        std::optional<std::chrono::microseconds> period;
    };
    const std::vector<Case> cases{
        {nullptr, std::nullopt, std::nullopt},
        {"120000000", std::nullopt, 60s},
        {"2000000", self, 1s},
        {"2000000", parent, std::nullopt},
        {"2000000", "", std::nullopt},
        {"2000000", "12x", std::nullopt},
        {"0", std::nullopt, std::nullopt},
        {"-2000000", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"2s", std::nullopt, std::nullopt},
        {"1", std::nullopt, 1ms},                               // never a busy loop
        {"9223372036854775807", std::nullopt, 24h},             // never an overflowing timer
        {"99999999999999999999", std::nullopt, std::nullopt},   // not a number of microseconds
    };
    for (const auto& c : cases) {
        Environment env;
        if (c.usec) env.set("WATCHDOG_USEC", c.usec);
        if (c.pid) env.set("WATCHDOG_PID", *c.pid);
        EXPECT_EQ(notify::watchdog_period(), c.period) << (c.usec ? c.usec : "unset") << " " << c.pid.value_or("unset");
    }
}

TEST(AnnounceReady, SendsReadyThenWatchdogEveryHalfTimeOutToPathsAndAbstractNames) {
    for (bool abstract : {false, true}) {
        Environment env;
        Manager manager(abstract);
        env.set("NOTIFY_SOCKET", manager.name());
        env.set("WATCHDOG_USEC", "200000");
        Runtime runtime(2);
        const auto announced = std::chrono::steady_clock::now();
        notify::announce_ready(runtime.io().get_executor());
        EXPECT_EQ(manager.next(), "READY=1") << manager.name();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.next(), "WATCHDOG=1") << manager.name();
        // Paced by the period (100 ms), not sent in a burst.
        EXPECT_GE(std::chrono::steady_clock::now() - announced, 300ms) << manager.name();
    }
}

TEST(AnnounceReady, StuckWorkersStopTheWatchdogMessages) {
    Environment env;
    Manager manager(false);
    env.set("NOTIFY_SOCKET", manager.name());
    env.set("WATCHDOG_USEC", "100000");
    Runtime runtime(1);
    notify::announce_ready(runtime.io().get_executor());
    ASSERT_EQ(manager.next(), "READY=1");
    ASSERT_EQ(manager.next(), "WATCHDOG=1");

    // The only worker blocks: the manager hears nothing for many periods, then the messages resume.
    std::promise<void> started, release;
    asio::post(runtime.io(), [&] {
        started.set_value();
        release.get_future().wait();
    });
    started.get_future().wait();
    while (manager.next(0ms)) {
    }
    EXPECT_EQ(manager.next(500ms), std::nullopt);
    release.set_value();
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
}

TEST(AnnounceReady, WatchdogOfAnotherProcessGetsReadyButNoWatchdogMessages) {
    Environment env;
    Manager manager(true);
    env.set("NOTIFY_SOCKET", manager.name());
    env.set("WATCHDOG_USEC", "200000");
    env.set("WATCHDOG_PID", std::to_string(::getppid()));
    asio::io_context io;
    notify::announce_ready(io.get_executor());
    io.run();  // returns at once: no task was started
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next(0ms), std::nullopt);
}

TEST(AnnounceReady, DoesNothingWithoutAUsableNotifySocket) {
    for (const char* name : {static_cast<const char*>(nullptr), "relative/notify", "", "@"}) {
        Environment env;
        if (name) env.set("NOTIFY_SOCKET", name);
        env.set("WATCHDOG_USEC", "200000");
        velkari::log::Capture capture;
        asio::io_context io;
        notify::announce_ready(io.get_executor());
        io.run();  // returns at once: no task was started
        // A set but unusable variable is worth one warning; an unset one means no service manager.
        EXPECT_EQ(capture.lines().size(), name ? 1u : 0u) << (name ? name : "unset");
    }
}

}  // namespace
