/*
 * Parses semantic versions and orders them, keeping each number as its digit string. parse_semver
 * removes build metadata after the first "+", then the pre-release after the first "-" in what
 * remains, then reads exactly three dot-separated plain numbers. compare orders numbers by length
 * and then by digits, puts a release above its pre-releases, and then compares identifiers
 * pairwise.
 */
#include "base/semver.h"

#include <algorithm>

namespace base {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros ("0" itself allowed).
bool plain_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Dot-separated identifiers, none empty, of [0-9A-Za-z-]; numeric ones without a leading zero when
// `numeric_rule` (pre-release; build metadata allows them).
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  for (;;) {
    const size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char)) return std::nullopt;
    // Leading zeros are refused only for all-digit parts: "01" fails in a pre-release, "0a"
    // passes, and build metadata keeps "01".
    if (numeric_rule && all_digits(part) && !plain_number(part)) return std::nullopt;
    out.emplace_back(part);
    // A trailing dot leaves an empty last part, so "rc." fails above.
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // Correct only for numbers without leading zeros: at equal lengths the byte comparison matches
  // the numeric one, and "10" beats "9" by length.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) return compare_numbers(a, b);
  // A numeric identifier sorts below an alphanumeric one: "1" is less than "a".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text, VersionPrefix prefix) {
  if (prefix == VersionPrefix::V && text.starts_with('v')) text.remove_prefix(1);
  // The first "+" ends the pre-release, so a "-" inside build metadata ("1.0.0+a-b") is never read
  // as a pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::string* core[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (!plain_number(part)) return std::nullopt;
    *core[i] = part;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = compare_numbers(a.major, b.major); c != 0) return c;
  if (auto c = compare_numbers(a.minor, b.minor); c != 0) return c;
  if (auto c = compare_numbers(a.patch, b.patch); c != 0) return c;
  // A release is greater than any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // When every shared identifier is equal, the shorter list comes first: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace base
