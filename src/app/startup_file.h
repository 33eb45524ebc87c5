#pragma once
// The files read at start ("settings.json", "vexa-account.json"): a file that cannot be read yields
// nothing silently; one that cannot be parsed yields nothing and the warning
// "ignoring unreadable {path}: {cause}" under the file's log target.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"

namespace corvane {

template <class T>
std::optional<T> read_startup_file(const std::filesystem::path& path, std::string_view log_target) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;  // missing, not permitted, a folder: silently nothing
  auto record = base::json::from_text<T>(*text);
  if (!record) {
    base::warn(log_target, "ignoring unreadable {}: {}", path.string(), record.error().text());
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace corvane
