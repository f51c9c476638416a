// The floor of the agent's own stack: a bare Asio + OpenSSL client that makes one verified TLS
// handshake and then idles with a read pending, linked dynamically as the agent is. bench/idle.sh
// measures it beside the agent, so the agent's memory reads as a ratio to what its libraries cost.
// Usage: bench_floor <host> <port>   (trusts what OpenSSL's default paths or SSL_CERT_FILE name)
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <host> <port>\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    try {
        asio::io_context io(1);
        ssl::context tls(ssl::context::tls_client);
        tls.set_default_verify_paths();
        tls.set_verify_mode(ssl::verify_peer);
        ssl::stream<tcp::socket> stream(io, tls);
        if (!SSL_set_tlsext_host_name(stream.native_handle(), host)) throw std::runtime_error("SNI");
        stream.set_verify_callback(ssl::host_name_verification(host));
        tcp::resolver resolver(io);
        asio::connect(stream.next_layer(), resolver.resolve(host, argv[2]));
        stream.handshake(ssl::stream_base::client);
        std::printf("handshake done\n");
        std::fflush(stdout);
        std::array<char, 512> buffer;
        stream.async_read_some(asio::buffer(buffer), [](boost::system::error_code, std::size_t) {});
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
