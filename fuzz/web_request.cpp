// Requests to the local web server, read the way the server reads them: the bytes arrive in pieces
// (their size taken from the first byte), the parser has the server's limits, requests follow each
// other on a kept-alive connection. Whatever arrives, a request is either read whole or refused
// with one of the answers the server gives, and the path it is answered from lies in its target.
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>

#include "fuzz_util.hpp"
#include "web_server/request.hpp"

namespace http = boost::beast::http;
namespace web = velkari::web_server;
using velkari::fuzz::check;

namespace {

constexpr std::size_t header_bytes = 8 * 1024;
constexpr std::size_t body_bytes = 64 * 1024;
// The server's read buffer: the header limit and some room for what follows the head.
constexpr std::size_t buffer_bytes = header_bytes + 16 * 1024;

void check_refusal(const boost::beast::error_code& ec) {
    unsigned status = web::status_for_read_error(ec);
    check(status == 0 || status == 400 || status == 413 || status == 431, "a refusal has a known status");
    if (status != 0) check(!web::reason_for(status).empty(), "a refusal has a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string buffered;
    std::size_t at = 0;
    for (int requests = 0; requests < 16; ++requests) {
        http::request_parser<web::DiscardBody> parser;
        parser.header_limit(header_bytes);
        parser.body_limit(body_bytes);
        boost::beast::error_code ec;
        // As the stream reader does: parse what is buffered, and read more only when the parser
        // asks for more (it must not see the same bytes twice without new ones after them).
        bool need_more = buffered.empty();
        while (!parser.is_done()) {
            if (!need_more) {
                std::size_t used = parser.put(boost::asio::buffer(buffered), ec);
                buffered.erase(0, used);
                if (ec != http::error::need_more) {
                    if (ec) break;
                    if (used > 0) continue;
                }
                ec = {};
            }
            if (at >= input.size()) {
                // The end before a byte of a request is the end of the connection; the end inside
                // one goes to the parser.
                if (!parser.got_some()) ec = http::error::end_of_stream;
                else parser.put_eof(ec);
                if (!ec && !parser.is_done()) ec = http::error::partial_message;
                break;
            }
            if (buffered.size() >= buffer_bytes) {
                ec = http::error::buffer_overflow;
                break;
            }
            std::size_t n = std::min({piece, input.size() - at, buffer_bytes - buffered.size()});
            buffered.append(input.substr(at, n));
            at += n;
            need_more = false;
        }
        if (ec) {
            check_refusal(ec);
            return 0;
        }
        const auto& head = parser.get();
        std::string_view target = head.target();
        std::string_view path = web::request_path(target);
        check(path == "/" ||
                  (path.data() >= target.data() && path.data() + path.size() <= target.data() + target.size()),
              "the path lies in the target");
        check(path.find_first_of("?#") == std::string_view::npos || !target.starts_with('/'),
              "an origin-form path stops at the query");
        if (!head.keep_alive()) return 0;
    }
    return 0;
}
