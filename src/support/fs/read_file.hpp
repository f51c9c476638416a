// A whole file read into memory with plain system calls (no stream buffer or locale).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velkari::support::fs {

// The file's bytes, or the errno of the open or read that failed.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace velkari::support::fs
