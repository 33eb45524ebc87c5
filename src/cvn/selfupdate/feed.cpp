/*
 * Reads an update feed answer into a FeedOffer and keeps it only when its version is strictly
 * newer than the running one.
 */
#include "cvn/selfupdate/feed.h"

#include <compare>
#include <tuple>

#include <fmt/format.h>

#include "base/json.h"

template <>
struct base::json::Describe<cvn::selfupdate::FeedOffer> {
  using F = cvn::selfupdate::FeedOffer;
  static constexpr std::string_view name = "FeedAnswer";
  // version, url and signature must be present; notes may be absent.
  static constexpr auto fields = std::tuple{
      field("version", &F::version, kRequired), field("notes", &F::notes), field("url", &F::url, kRequired),
      field("signature", &F::signature, kRequired)};
};

namespace cvn::selfupdate {

std::expected<std::optional<FeedOffer>, FeedError> read_feed(std::string_view body, const SemVer& current) {
  auto feed = base::json::from_text<FeedOffer>(body);
  if (!feed) return std::unexpected(FeedError{FeedError::Kind::Json, feed.error().text()});
  const auto offered = parse_version(feed->version);
  if (!offered)
    return std::unexpected(FeedError{
        FeedError::Kind::Version, fmt::format("the update feed's version {:?} is not a semantic version", feed->version)});
  // Equal versions count as no update: with current 1.2.0, "v1.2.0" gives nothing and "1.3.0"
  // gives the offer.
  if (base::compare(*offered, current) != std::strong_ordering::greater) return std::nullopt;
  return std::move(*feed);
}

}  // namespace cvn::selfupdate
