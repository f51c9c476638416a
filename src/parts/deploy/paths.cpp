/*
 * Joins strings into a program's bundle directory and its container bind, without touching the
 * disk.
 */
#include "parts/deploy/paths.hpp"

#include "parts/constants/constants.hpp"

namespace velkari::parts::deploy {

std::string ensure_trailing_slash(std::string_view text) {
    std::string out(text);
    // The empty test comes first: back() on an empty string is undefined behaviour.
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    return out;
}

std::string bundle_directory(std::string_view program_id) {
    return ensure_trailing_slash(constants::programs_dir) + std::string(program_id);
}

std::string bind_text(std::string_view program_id) { return bundle_directory(program_id) + ":/usr/src/app:rw"; }

}  // namespace velkari::parts::deploy
