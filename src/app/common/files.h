#pragma once
// Removals where a missing file or folder counts as removed, and the bookkeeping of the clear
// steps that use them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"

namespace corvane {

// Deletes one file (never a folder).
std::expected<void, base::IoError> remove_file(const std::filesystem::path& path);
// Removes a folder with everything in it.
std::expected<void, base::IoError> remove_tree(const std::filesystem::path& path);

// Runs removals in order until the first failure.
template <class... Steps>
std::expected<void, base::IoError> in_order(Steps&&... steps) {
  std::expected<void, base::IoError> result;
  ((result ? void(result = steps()) : void()), ...);
  return result;
}

// A clear step's failure as "{label}: {error}".
template <class E>
void record_failure(std::vector<std::string>& failures, std::string_view label, const std::expected<void, E>& r) {
  if (r) return;
  if constexpr (std::is_same_v<E, std::string>)
    failures.push_back(fmt::format("{}: {}", label, r.error()));
  else
    failures.push_back(fmt::format("{}: {}", label, r.error().text()));
}

}  // namespace corvane
