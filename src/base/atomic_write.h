#pragma once
// Replacing a file in one step.
//
// The content goes to a sibling temporary file ("settings.json" -> "settings.json.tmp"), which is
// flushed to disk and then renamed over the target, so a reader (or a crash) sees the old file or
// the new one, never a torn or empty one. Writers of one target take turns (the temporary path is
// shared), and a store that numbers its copies passes the number as `generation`: a copy older
// than the last one written is dropped instead of replacing a newer file. A write that fails leaves
// the target as it was and removes the temporary file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace base {

enum class FileMode {
  Normal,  // file 0666 and folders 0777, less the umask
  Secret,  // file 0600 and new folders 0700: for anything holding a credential
};

// The target's name with its extension replaced by "json.tmp" (a name without one, or whose only
// dot comes first, gets ".json.tmp" appended).
std::filesystem::path json_tmp_path(const std::filesystem::path& target);

[[nodiscard]] std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view content,
                                                        FileMode mode = FileMode::Normal,
                                                        std::optional<uint64_t> generation = std::nullopt);

}  // namespace base
