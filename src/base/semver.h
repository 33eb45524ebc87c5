#pragma once
// Semantic versions (semver.org, 2.0.0) and their order: "1.2.3", "1.2.3-rc.1", "1.2.3+build.5".
//
// The numbers have no size limit: they are kept as their digits and ordered by length, then digit
// by digit (no leading zeros, so the longer is the larger). Build metadata is checked and dropped;
// it takes no part in the order.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct SemVer {
  std::string major;  // decimal digits, no leading zero
  std::string minor;
  std::string patch;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
};

// Whether a text may begin with "v" ("v1.2.3"), as a release tag often does.
enum class VersionPrefix { None, V };

// The version, or nothing when `text` is not one: three numbers, then an optional pre-release after
// "-" and optional build metadata after "+", nothing else (no spaces, no missing parts).
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text, VersionPrefix prefix = VersionPrefix::None);

// Precedence: numbers first, then a version with a pre-release before the same one without; the
// pre-release identifiers one by one (numeric ones as numbers, below alphanumeric ones), a shorter
// list before a longer one it begins.
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace base
