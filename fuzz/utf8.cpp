// UTF-8 validation and the lossy decoding, against a decoder written from the Unicode standard's
// table of well-formed byte sequences (Table 3-7) and its "maximal subpart" replacement practice.
#include "support/codec/utf8.hpp"

#include <string>

#include "fuzz_util.hpp"

namespace codec = velkari::support::codec;
using velkari::fuzz::check;

namespace {

// The length of the well-formed sequence at `i`, or 0 with `subpart` set to the length of the
// maximal subpart to replace.
std::size_t well_formed(std::string_view s, std::size_t i, std::size_t& subpart) {
    struct Row {
        unsigned char lead_low, lead_high, second_low, second_high;
        std::size_t length;
    };
    static constexpr Row rows[] = {
        {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    subpart = 1;
    for (const auto& row : rows) {
        if (at(i) < row.lead_low || at(i) > row.lead_high) continue;
        if (row.length == 1) return 1;
        std::size_t n = 1;
        for (; n < row.length && i + n < s.size(); ++n) {
            const unsigned char low = n == 1 ? row.second_low : 0x80, high = n == 1 ? row.second_high : 0xBF;
            if (at(i + n) < low || at(i + n) > high) break;
        }
        if (n == row.length) return n;
        subpart = n;
        return 0;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view s = velkari::fuzz::text_of(bytes, size);
    std::optional<std::size_t> first_bad;
    std::string lossy;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t subpart = 0;
        if (const std::size_t n = well_formed(s, i, subpart)) {
            lossy.append(s.substr(i, n));
            i += n;
        } else {
            if (!first_bad) first_bad = i;
            lossy += "\xEF\xBF\xBD";
            i += subpart;
        }
    }
    check(codec::first_invalid_utf8(s) == first_bad, "the first invalid sequence");
    check(codec::is_valid_utf8(s) == !first_bad, "validity");
    check(codec::to_utf8_lossy(s) == lossy, "the lossy decoding");
    return 0;
}
