// Whether this system reports a TCP socket's byte counters (TCP_INFO), which the data-use tests
// measure: qemu's user-mode emulation, where the arm64 unit tests run, does not pass them on.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/net/usage.hpp"

namespace velkari::testing {

inline bool tcp_counters_available() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    try {
        asio::io_context io;
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        asio::write(client, asio::buffer("ping", 4));
        char got[4];
        asio::read(server, asio::buffer(got));
        asio::write(server, asio::buffer(got));
        asio::read(client, asio::buffer(got));
        const auto bytes = support::net::socket_bytes(client.native_handle());
        return bytes.sent >= 4 && bytes.received >= 4;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace velkari::testing
