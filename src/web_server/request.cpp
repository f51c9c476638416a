/*
 * Reduces a request target to its path and maps HTTP read errors to a status and its reason
 * phrase.
 */
#include "web_server/request.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

namespace velkari::web_server {

namespace http = boost::beast::http;

std::string_view request_path(std::string_view target) {
    if (!target.starts_with('/') && target.find("://") != std::string_view::npos) {
        auto url = boost::urls::parse_absolute_uri(target);
        if (url) {
            std::string_view path = url->encoded_path();
            return path.empty() ? std::string_view("/") : path;
        }
    }
    // Also reached when an absolute URL fails to parse.
    return target.substr(0, target.find_first_of("?#"));
}

unsigned status_for_read_error(const boost::beast::error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
    if (ec == http::error::body_limit) return 413;
    // These share the category tested below, so they must come first or they would become 400.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
    return 0;
}

std::string_view reason_for(unsigned status) {
    switch (status) {
        case 400: return "Bad Request";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
    }
    return "Error";
}

}  // namespace velkari::web_server
