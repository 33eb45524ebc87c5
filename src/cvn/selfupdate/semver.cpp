/*
 * Parses semantic version text into a SemVer and orders two of them. parse_semver strips at most
 * one leading "v", then checks and drops everything after the first "+", then takes the
 * pre-release identifiers after the first "-" of what is left, and finally requires exactly three
 * core numbers split at the first two dots. compare orders the core numbers, then puts a version
 * with a pre-release below the same version without one, then compares the pre-release identifiers
 * pairwise through compare_identifier.
 */
#include "cvn/selfupdate/semver.h"

#include <algorithm>
#include <charconv>

namespace cvn::selfupdate {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A core number: digits without a leading zero, within 64 bits.
std::optional<uint64_t> core_number(std::string_view s) {
  // "0" passes but "007" fails, and from_chars rejects values above 2^64-1 with
  // result_out_of_range.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Dot-separated identifiers, none empty, of [0-9A-Za-z-]; numeric ones without a leading zero when
// `numeric_rule` (pre-release; build metadata allows them).
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  for (;;) {
    const size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char)) return std::nullopt;
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Since leading zeros are refused for pre-release identifiers, a longer digit string is always
    // the larger number: "9" < "10" by size, and same-length strings compare by bytes.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  // Numeric identifiers sort below alphanumeric ones; two alphanumeric ones compare by byte value,
  // so "Z" < "a".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // Only lowercase "v" is stripped, and only once.
  if (text.starts_with('v')) text.remove_prefix(1);
  // The "+" is handled before the "-", so a hyphen inside build metadata, as in "1.2.3+build-5",
  // is never read as a pre-release.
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
  const size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = core_number(text.substr(0, first));
  auto minor = core_number(text.substr(first + 1, second - first - 1));
  auto patch = core_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // For example 1.0.0-rc.1 is below 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // All shared identifiers are equal here, so the shorter list is smaller: "alpha" < "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace cvn::selfupdate
