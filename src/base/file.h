#pragma once
// Whole-file reads.

#include <expected>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace base {

// The file's bytes; a directory, a missing file or any read failure is an error.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace base
