#pragma once
// Removals where a missing file or folder counts as removed.

#include <expected>
#include <filesystem>

#include "base/result.h"

namespace corvane {

// Deletes one file (never a folder).
std::expected<void, base::IoError> remove_file(const std::filesystem::path& path);
// Removes a folder with everything in it.
std::expected<void, base::IoError> remove_tree(const std::filesystem::path& path);

}  // namespace corvane
