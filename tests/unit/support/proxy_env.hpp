// Test helpers for proxies: the proxy variables set for one scope, and a real tinyproxy on loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velkari::testing {

// Clears every proxy variable, sets the given ones, and puts the old values back at the end.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(std::initializer_list<std::pair<const char*, const char*>> variables) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : variables) set(name, value);
    }
    void set(const char* name, const char* value) { ::setenv(name, value, 1); }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    static constexpr const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                            "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// tinyproxy in the foreground on a free loopback port, with its configuration in a temporary folder.
class Tinyproxy {
public:
    struct Options {
        std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password (letters and digits)
        bool refuse_connect = false;  // allows CONNECT to port 1 only, so every tunnel is refused (403)
    };

    explicit Tinyproxy(Options options) {
        dir_ = std::filesystem::temp_directory_path() /
               ("qrv-tinyproxy-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        port_ = free_port();
        {
            std::ofstream conf(dir_ / "tinyproxy.conf");
            conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                 << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\nLogLevel Connect\n";
            if (options.basic_auth)
                conf << "BasicAuth " << options.basic_auth->first << " " << options.basic_auth->second << "\n";
            // Without ConnectPort lines every port may be tunnelled to.
            if (options.refuse_connect) conf << "ConnectPort 1\n";
        }
        std::string config = (dir_ / "tinyproxy.conf").string();
        std::vector<std::string> args = {"tinyproxy", "-d", "-c", config};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = ::posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start tinyproxy (scripts/install-deps.sh test installs it)");
        // Ready once it accepts connections; a proxy that never does fails the test after a generous limit.
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (accepts()) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("tinyproxy exited at start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("tinyproxy did not start listening");
    }
    ~Tinyproxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    unsigned short port() const { return port_; }
    // "http://[user:password@]127.0.0.1:<port>"
    std::string url(const std::string& userinfo = "") const {
        return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
    }
    // The CONNECT request lines the proxy logged so far ("CONNECT localhost:1234 HTTP/1.1").
    std::vector<std::string> tunnels() const {
        std::vector<std::string> found;
        std::ifstream log(dir_ / "tinyproxy.log");
        std::string line;
        while (std::getline(log, line))
            if (auto at = line.find("): CONNECT "); at != std::string::npos) found.push_back(line.substr(at + 3));
        return found;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    static unsigned short free_port() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }
    bool accepts() const {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
        return !ec;
    }

    std::filesystem::path dir_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace velkari::testing
