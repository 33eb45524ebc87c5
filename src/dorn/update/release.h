#pragma once
// What the radio firmware feed says about its latest release, and the version order of releases.
// Kept apart from the request so the reader of the feed's bytes builds without the HTTP client.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "dorn/update/errors.h"

namespace dorn::update {

struct Release {
  std::string version;               // a semantic version
  std::optional<std::string> notes;  // absent or null in the reply: none
  std::string url;                   // the release's bundle file
  std::string signature;             // of that file
};

// One JSON value, white space around it allowed: an object (keys in any order, others ignored, a
// key given twice refused, "notes" optional or null) or an array of the four fields in order.
[[nodiscard]] std::expected<Release, base::json::Error> read_release(std::string_view body);

// True when `candidate` is a strictly greater semantic version than `reference`. Build metadata
// takes no part in the order. Either text not a version: "The update server sent an unreadable
// version: {}." naming it.
[[nodiscard]] std::expected<bool, ErrorChain> is_newer_version(std::string_view candidate, std::string_view reference);

}  // namespace dorn::update

template <>
struct base::json::Describe<dorn::update::Release> {
  using R = dorn::update::Release;
  static constexpr std::string_view name = "Release";
  static constexpr auto fields =
      std::tuple{field("version", &R::version, kRequired), field("notes", &R::notes),
                      field("url", &R::url, kRequired), field("signature", &R::signature, kRequired)};
};
