// Replacing a file whole, so that a reader meets either the old or the new content.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkari::support::fs {

// What failed while replacing a file, and why.
struct ReplaceError {
    int code = 0;         // errno of the step that failed
    std::string message;  // "could not create /etc/x.conf.tmp.Ab12Cd: No such file or directory"
};

// Writes `bytes` to a new temporary file beside `path`, with exactly `mode` (the umask does not
// apply), flushes it to storage, names it "<path>.tmp.XXXXXX" and renames it over `path`, then
// flushes the folder, so that the replacement also survives a power loss. On failure `path` is as
// it was and the temporary file is gone; a process that dies before the rename leaves none either
// (where the file system has unnamed files). Blocking.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace velkari::support::fs
