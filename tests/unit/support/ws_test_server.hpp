// A loopback WebSocket server for client tests, over plain TCP or real TLS with the test CA's
// certificates ($QRV_TLS_DIR). It records each connection's opening request, the text frames,
// pings and pongs it receives and how the connection ended, and sends whatever a test queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velkari::testing {

// $QRV_TLS_DIR, where tests/peers/make-ca.sh left the test CA and the server certificates.
std::string ws_tls_dir();

class WsTestServer {
public:
    enum class Tls {
        none,
        localhost,   // server.pem: localhost and 127.0.0.1, signed by the test CA
        other_name,  // other.pem: other.example, signed by the test CA
        untrusted,   // self-signed for localhost and 127.0.0.1, unknown to the trust store
    };
    enum class Behaviour {
        normal,
        stall,    // accepts the TCP connection and never answers
        decline,  // answers the opening request with 403
        no_read,  // completes the handshake, then never reads (its receive buffer fills up)
    };

    struct Connection {
        std::string request;              // the opening request's head as received
        std::vector<std::string> texts;   // text frames received
        int pings = 0;                    // pings received
        int pongs = 0;                    // pongs received
        bool ended = false;
        std::string end;                  // "close frame" or the read error after the end
    };

    explicit WsTestServer(Tls tls = Tls::none, Behaviour behaviour = Behaviour::normal);
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    unsigned short port() const;
    // "ws://127.0.0.1:<port>" or "wss://localhost:<port>" plus `rest`.
    std::string url(const std::string& rest, const std::string& host = "") const;

    std::size_t accepted() const;              // TCP connections accepted
    Connection connection(std::size_t index) const;  // a snapshot; index in accept order

    // Polls `check` until it holds; false after `limit` (a test failure, never a measurement).
    bool wait_until(const std::function<bool()>& check,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Waits until connection `index` has completed its opening handshake.
    bool wait_for_connection(std::size_t index) const;

    // Queued on connection `index` and sent in order.
    void send_text(std::size_t index, std::string text);
    void send_binary(std::size_t index, std::string bytes);
    void send_ping(std::size_t index);
    void send_pong(std::size_t index);
    void send_close(std::size_t index);
    void abort(std::size_t index);  // closes the TCP connection without a close frame

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velkari::testing
