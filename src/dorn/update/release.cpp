#include "dorn/update/release.h"

#include <algorithm>
#include <compare>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace dorn::update {

std::expected<Release, base::json::Error> read_release(std::string_view body) {
  // Parsed whole first: the record reader passes over unknown keys without remembering them, and a
  // reply naming any key twice is refused, not only the release's own.
  auto value = base::json::parse(body);
  if (!value) return std::unexpected(std::move(value).error());
  if (value->kind == base::json::Value::Kind::Object) {
    std::set<std::string_view> keys;
    for (const base::json::Member& m : value->members)
      if (!keys.insert(m.first).second)
        return std::unexpected(base::json::Error{fmt::format("duplicate field `{}`", m.first), std::nullopt});
  }
  return base::json::read<Release>(*value, base::json::Context(body));
}

namespace {

// MAJOR.MINOR.PATCH and the pre-release identifiers; the build metadata is checked, then dropped.
struct SemVer {
  std::string_view core[3];
  std::vector<std::string_view> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros ("0" itself allowed).
bool plain_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Dot-separated non-empty identifiers of [0-9A-Za-z-].
std::optional<std::vector<std::string_view>> identifiers(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char)) return std::nullopt;
    out.push_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers(rest.substr(plus + 1))) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (std::string_view id : *pre)
      if (all_digits(id) && !plain_number(id)) return std::nullopt;
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = rest.substr(0, dot);
    if (!plain_number(part)) return std::nullopt;
    v.core[i] = part;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

// Numbers without leading zeros order by length first, then digit by digit: no size limit.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  for (int i = 0; i < 3; ++i)
    if (auto c = compare_numbers(a.core[i], b.core[i]); c != 0) return c;
  // A release is greater than any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  return a.pre.size() <=> b.pre.size();
}

ErrorChain unreadable_version(std::string_view text) {
  return error_from_message(fmt::format("The update server sent an unreadable version: {}.", text));
}

}  // namespace

std::expected<bool, ErrorChain> is_newer_version(std::string_view candidate, std::string_view reference) {
  auto a = parse_semver(candidate);
  if (!a) return std::unexpected(unreadable_version(candidate));
  auto b = parse_semver(reference);
  if (!b) return std::unexpected(unreadable_version(reference));
  return compare_versions(*a, *b) > 0;
}

}  // namespace dorn::update
