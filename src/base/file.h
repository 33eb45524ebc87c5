#pragma once
// Whole-file reads, and folders made on the way to a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The file's bytes; a missing file or any read failure is an error. Only a regular file is read: a
// folder, a named pipe, a device or a socket is refused with "not a regular file" at once (it is
// opened without waiting for a writer, then looked at), so a pipe chosen by mistake never blocks.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// The same, refusing a file of more than `limit` bytes with "File too large" (EFBIG) before its
// contents are read (and when it grows past the limit while being read).
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path, uint64_t limit);

// Creates `dir` and every missing folder above it with the permission bits `mode` (less the
// umask). A folder that exists already is left as it is; something else in the way is ENOTDIR.
[[nodiscard]] std::expected<void, IoError> create_folders(const std::filesystem::path& dir, unsigned mode);


}  // namespace base
