/*
 * Builds the link address: the channel and a segment extend the endpoint's path, and the fixed
 * query pairs and the token are added once that has parsed.
 */
#include "parts/api/link_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <random>

#include "support/codec/form.hpp"

namespace velkari::parts::api {

std::string random_segment() {
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded on first use, so concurrent callers need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // Both bounds are inclusive: 62 letters give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    std::string segment;
    for (std::size_t i = 0; i < segment_length; ++i) segment += letters[pick(generator)];
    return segment;
}

std::expected<std::string, std::string> link_url(std::string_view endpoint, const ApiSocketCreds& creds,
                                                 std::string_view segment) {
    const std::string joined = fmt::format("{}/{}/{}", endpoint, creds.channel, segment);
    auto parsed = boost::urls::parse_uri(joined);
    if (!parsed) return std::unexpected(std::string("the link URL is not valid"));
    boost::urls::url url(*parsed);
    std::string query(url.encoded_query());
    if (url.has_query() && !query.empty()) query += '&';
    query += "subscriptionType=Key_Shared&receiverQueueSize=50&token=";
    // Encoding keeps an & or = inside the token from splitting the query, which set_encoded_query
    // takes as already encoded.
    query += support::codec::form_encode(creds.token);
    url.set_encoded_query(query);
    return std::string(url.buffer());
}

}  // namespace velkari::parts::api
