#pragma once
// Semantic versions (semver.org, 2.0.0) and their order: "1.2.3", "1.2.3-rc.1", "1.2.3+build.5".

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::selfupdate {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
  // Build metadata ("+...") is checked and dropped: it takes no part in the order.
};

// The version, or nothing when `text` is not one. A leading "v" is accepted.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a version with a pre-release before the same one without; the
// pre-release identifiers one by one (numeric ones as numbers, below alphanumeric ones), a shorter
// list before a longer one it begins.
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace cvn::selfupdate
