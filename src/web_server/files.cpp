/*
 * Finds embedded files by exact path and chooses a media type from a path's extension.
 */
#include "web_server/files.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velkari::web_server {

std::optional<std::string_view> find_file(std::string_view relative_path) {
    auto files = embedded::files;
    // The binary search needs embedded::files sorted by path in byte order; otherwise a file that
    // is there can be missed.
    auto it = std::lower_bound(files.begin(), files.end(), relative_path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    // The search may land on the next greater path, hence the equality check.
    if (it == files.end() || it->path != relative_path) return std::nullopt;
    return it->bytes;
}

std::string_view content_type_for(std::string_view request_path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table{{
        {"css", "text/css"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"html", "text/html"},
        {"json", "application/json"},
        {"js", "application/javascript"},
    }};
    auto dot = request_path.rfind('.');
    // The last dot counts, so app.min.js gives js; without a dot the whole path is compared. Case
    // matters: PNG gets the fallback.
    std::string_view extension = dot == std::string_view::npos ? request_path : request_path.substr(dot + 1);
    for (const auto& [ext, type] : table)
        if (ext == extension) return type;
    return "application/octet-stream";
}

}  // namespace velkari::web_server
