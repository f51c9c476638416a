// Reading a request on the local web server: what is kept of it, and how a request that cannot be
// read is answered. Kept apart from the server so that the parsing can be exercised on its own.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkari::web_server {

// A request body is read and dropped as it arrives: nothing of it is kept.
struct DiscardBody {
    struct value_type {};

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }
    };
};

// The path of a request target: up to the query ("?") or fragment ("#"); for an absolute-form
// target ("http://host/p?q") the path after the authority ("/p", "/" when empty).
std::string_view request_path(std::string_view target);

// The status to answer a request that could not be read with, or 0 to close without answering.
unsigned status_for_read_error(const boost::beast::error_code& ec);

// The reason phrase, also the body, of such an answer.
std::string_view reason_for(unsigned status);

}  // namespace velkari::web_server
