// Paths shared by the container operations and the bundle step.
#pragma once

#include <string>
#include <string_view>

namespace velkari::parts::deploy {

// The text with a "/" ensured at its end: empty stays empty, a text ending in "/" or "\" stays as it is.
std::string ensure_trailing_slash(std::string_view text);

// The program's bundle directory: the programs directory with "/" ensured, then the program id.
std::string bundle_directory(std::string_view program_id);

// The bind of a program container: its bundle directory mounted read-write at /usr/src/app.
std::string bind_text(std::string_view program_id);

}  // namespace velkari::parts::deploy
