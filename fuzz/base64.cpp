// Standard base64: strict decoding accepts exactly the canonical encodings, and encoding round-trips.
#include "support/codec/base64.hpp"

#include "fuzz_util.hpp"

namespace codec = velkari::support::codec;
using velkari::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view input = velkari::fuzz::text_of(bytes, size);

    const std::string encoded = codec::base64_encode(input);
    check(encoded.size() == (size + 2) / 3 * 4, "four characters per three bytes");
    const auto decoded = codec::base64_decode(encoded);
    check(decoded && *decoded == input, "bytes survive encoding and decoding");

    // Read as base64 text, the input decodes only when it is the canonical encoding of its bytes.
    if (auto bytes_of = codec::base64_decode(input))
        check(codec::base64_encode(*bytes_of) == input, "only canonical text decodes");
    else check(!bytes_of.error().empty(), "a refusal says why");
    return 0;
}
