#pragma once
// The update feed's answer, read: {"version": semantic version, "notes": text (optional), "url":
// the update file, "signature": the base64 text of its minisign signature file}.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/semver.h"

namespace cvn::selfupdate {

using base::SemVer;

// A version of the program, the feed's or the running one's: a tag's leading "v" is allowed.
[[nodiscard]] inline std::optional<SemVer> parse_version(std::string_view text) {
  return base::parse_semver(text, base::VersionPrefix::V);
}

// What the feed offers.
struct FeedOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Why an answer could not be read: not the JSON above (the decoder's text), or a version that is
// not a semantic version (our own text).
struct FeedError {
  enum class Kind { Json, Version };
  Kind kind;
  std::string text;
};

// The offer in `body`, or nothing when its version is not newer than `current`.
[[nodiscard]] std::expected<std::optional<FeedOffer>, FeedError> read_feed(std::string_view body,
                                                                           const SemVer& current);

}  // namespace cvn::selfupdate
