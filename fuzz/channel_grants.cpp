// The channel-grants answer and the text of a refused answer's body. The first line is the answer's
// Content-Type, the rest its body.
#include <boost/json.hpp>

#include "channel_manager/api_response.hpp"
#include "fuzz_util.hpp"
#include "support/codec/utf8.hpp"

namespace json = boost::json;
using velkari::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkari::fuzz::quiet_agent_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto [content_type, body] = velkari::fuzz::split_line(velkari::fuzz::text_of(bytes, size));

    if (auto grants = velkari::channel_manager::decode_channel_grants(body)) {
        // This overload of parse throws on bad text, and at() below throws on a missing key, so a
        // body that decodes without being JSON, or an item short of a key, ends the run as an
        // uncaught exception and not as a failed check.
        const auto document = json::parse(json::string_view(body.data(), body.size()));
        check(document.is_array() && document.get_array().size() == grants->size(), "one grant per array item");
        for (std::size_t i = 0; i < grants->size(); ++i) {
            // Grants are matched to items by index, so decoding must keep the array's order.
            const auto& item = document.get_array()[i].get_object();
            check(item.at("url").get_string() == (*grants)[i].url, "the grant's url");
            check(item.at("channelName").get_string() == (*grants)[i].channel_name, "the grant's channel name");
            check(item.at("channelType").at("programId").get_string() == (*grants)[i].channel_type.program_id,
                  "the grant's program id");
        }
    } else {
        check(!grants.error().empty(), "a refused answer says why");
    }

    // Runs for accepted and refused bodies alike. Without a line feed the whole input is the
    // content type and the body is empty.
    const std::string text = velkari::channel_manager::decode_body_text(body, content_type);
    check(velkari::support::codec::is_valid_utf8(text), "a body's text is UTF-8");
    return 0;
}
