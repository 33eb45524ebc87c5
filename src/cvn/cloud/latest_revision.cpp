/*
 * Finds the newest firmware revision of a layout on the service: the keyboard model and product id
 * pick the geometry slug, then each origin is asked in turn. A 404 moves on to the next origin,
 * any other failure stops the search, and the last failure picks the user message.
 */
#include "cvn/cloud/latest_revision.h"

#include "base/log.h"
#include "dorn/vexa_api/queries.h"

namespace cvn::cloud {

namespace {
constexpr std::string_view kLog = "cvn_transport::native::flash";
}  // namespace

std::optional<std::string_view> firmware_geometry(std::optional<dorn::core::KeyboardModel> model, uint16_t pid) {
  using M = dorn::core::KeyboardModel;
  if (!model) return std::nullopt;
  switch (*model) {
    // Only these three product ids choose the -st slug; every other SkelmirQv pid is plain
    // skelmir-qv, and WirelessPellion shares pellion.
    case M::SkelmirQv: return pid == 0x2010 || pid == 0x2020 || pid == 0x2030 ? "skelmir-qv-st" : "skelmir-qv";
    case M::FennicQv: return "fennic-qv";
    case M::Quarrender: return "quarrender";
    case M::Pellion:
    case M::WirelessPellion: return "pellion";
  }
  return std::nullopt;
}

std::expected<LatestRevision, std::string> find_latest_revision(const LayoutIdentity& layout,
                                                                 const std::vector<std::string>& origins,
                                                                 base::Clock& clock) {
  auto geometry = firmware_geometry(layout.model, layout.pid);
  if (!geometry) return std::unexpected("Vexa has no firmware for this keyboard model.");
  std::optional<dorn::vexa_api::VexaFetchError> failure;
  for (const std::string& origin : origins) {
    auto latest = dorn::vexa_api::fetch_latest_firmware(origin, *geometry, layout.layout_id, std::nullopt, clock);
    if (latest) return LatestRevision{std::string(*geometry), std::move(*latest)};
    failure = std::move(latest).error();
    if (failure->status() != 404) break;
    base::debug(kLog, "{}: {}", origin, failure->text());
  }
  // No failure after the loop means origins was empty, reported as the service out of reach.
  if (!failure) return std::unexpected("Couldn't reach Vexa. Check your internet connection and try again.");
  base::warn(kLog, "{}: {}", "could not check for updates", failure->text());
  // Reached with 404 only when every origin answered 404.
  if (failure->status() == 404) return std::unexpected("Vexa has no layout at that link. Check the link and try again.");
  return std::unexpected("Couldn't reach Vexa. Check your internet connection and try again.");
}

}  // namespace cvn::cloud
