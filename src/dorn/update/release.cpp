#include "dorn/update/release.h"

#include <set>

#include <fmt/format.h>

#include "base/semver.h"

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

ErrorChain unreadable_version(std::string_view text) {
  return error_from_message(fmt::format("The update server sent an unreadable version: {}.", text));
}

}  // namespace

std::expected<bool, ErrorChain> is_newer_version(std::string_view candidate, std::string_view reference) {
  // The release feed's versions are bare: a leading "v" is no version.
  auto a = base::parse_semver(candidate);
  if (!a) return std::unexpected(unreadable_version(candidate));
  auto b = base::parse_semver(reference);
  if (!b) return std::unexpected(unreadable_version(reference));
  return base::compare(*a, *b) > 0;
}

}  // namespace dorn::update
