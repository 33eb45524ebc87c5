#pragma once
// Reading a record file where a bad file must never stop the program: a file that cannot be read
// (missing, not permitted, a folder) yields nothing silently; one that cannot be parsed yields
// nothing and the warning "ignoring unreadable {path}: {cause}" under the caller's log target.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"

namespace base {

// `unparsed`, when given, is set when the file was read but could not be parsed.
template <class T>
std::optional<T> read_json_file_or_warn(const std::filesystem::path& path, std::string_view log_target,
                                        bool* unparsed = nullptr) {
  if (unparsed) *unparsed = false;
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto record = json::from_text<T>(*text);
  if (!record) {
    warn(log_target, "ignoring unreadable {}: {}", path.string(), record.error().text());
    if (unparsed) *unparsed = true;
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace base
