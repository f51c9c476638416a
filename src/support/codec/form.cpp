#include "support/codec/form.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace velkari::support::codec {

std::string form_encode(std::string_view text) {
    namespace urls = boost::urls;
    static constexpr urls::grammar::lut_chars unreserved =
        urls::grammar::lut_chars(urls::grammar::alnum_chars) + urls::grammar::lut_chars("*-._");
    // Spaces as "+", upper case hex digits, NUL encoded like any other byte.
    return urls::encode(text, unreserved, urls::encoding_opts(true, false, false));
}

}  // namespace velkari::support::codec
