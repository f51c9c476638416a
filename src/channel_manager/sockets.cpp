#include "channel_manager/sockets.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velkari::channel_manager {

std::string render_channel_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
    static constexpr std::string_view name_header = "Channel";
    static constexpr std::string_view count_header = "Pings in flight";
    std::size_t name_width = name_header.size();
    for (const auto& row : rows) name_width = std::max(name_width, row.first.size());
    const std::string rule =
        fmt::format("+-{}-+-{}-+", std::string(name_width, '-'), std::string(count_header.size(), '-'));
    std::string table = rule;
    table += fmt::format("\n| {:<{}} | {:<{}} |\n", name_header, name_width, count_header, count_header.size());
    table += rule;
    for (const auto& [name, count] : rows)
        table += fmt::format("\n| {:<{}} | {:>{}} |", name, name_width, count, count_header.size());
    table += '\n';
    table += rule;
    return table;
}

}  // namespace velkari::channel_manager
