#pragma once
// The update feed's answer, read: {"version": semantic version, "notes": text (optional), "url":
// the update file, "signature": the base64 text of its minisign signature file}.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/selfupdate/semver.h"

namespace cvn::selfupdate {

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
