#pragma once
// The device layer's blocking questions to the Vexa service, asked by flashing on blocking threads:
// the latest revision of a layout, the bytes of an address (the firmware download) and the title
// of a revision. Each call builds its own client: 30 seconds for the reply head and a fresh 30 for
// the body. Texts put into an address are percent-encoded as one path segment.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "dorn/core/transport_error.h"
#include "dorn/net/http.h"

namespace dorn::vexa_api {

struct VexaFetchError {
  enum class Kind { Firmware, InvalidUrl, Network };
  Kind kind = Kind::Network;
  std::optional<core::TransportError> firmware;  // Firmware
  std::optional<net::HttpError> network;         // Network: the client's error whole

  static VexaFetchError from_firmware(core::TransportError e) { return {Kind::Firmware, std::move(e), {}}; }
  static VexaFetchError invalid_url() { return {Kind::InvalidUrl, {}, {}}; }
  static VexaFetchError from_network(net::HttpError e) { return {Kind::Network, {}, std::move(e)}; }

  // "Firmware error: {}", "Not a valid Vexa URL", "Network error: {}".
  [[nodiscard]] std::string text() const;
  // The reply status when the failure was one (a Network error of kind Status).
  [[nodiscard]] std::optional<long> status() const;
};

// The title query document (one line, no operation name).
inline constexpr std::string_view kTitleDocument =
    "query ($hashId: String!, $revisionId: String!, $geometry: String) {layout(hashId: $hashId, revisionId: "
    "$revisionId, geometry: $geometry) {revision { title }}}";

// Body caps of the small replies here; the firmware download's caller caps its own body.
inline constexpr size_t kReplyCap = net::kMiB;

// GET with the device layer's time-outs; the reply whatever its status, its body unread.
[[nodiscard]] std::expected<net::Reply, net::HttpError> blocking_get(std::string_view url,
                                                                     base::Clock& clock = base::real_clock());

// The known revision at once when given; else asks "{base}/firmware/latest/{layout}" (or
// "{base}/firmware/latest/{geometry}/default" for the layout "default") for {"latest": text}.
[[nodiscard]] std::expected<std::string, VexaFetchError> fetch_latest_firmware(
    std::string_view base, std::string_view geometry, std::string_view layout_id,
    const std::optional<std::string>& known_revision, base::Clock& clock = base::real_clock());

// The title request body: {"query": ..., "variables": {geometry, hashId, revisionId}}.
std::string title_request_body(std::string_view hash_id, std::string_view revision_id, std::string_view geometry);

// The revision's title, absent when the reply has none (GraphQL errors included); no token sent.
[[nodiscard]] std::expected<std::optional<std::string>, VexaFetchError> fetch_revision_title(
    std::string_view base, std::string_view hash_id, std::string_view revision_id, std::string_view geometry,
    base::Clock& clock = base::real_clock());

// The bodies of those replies read: the latest revision of {"latest": text}, and a title reply's
// title (absent when it has none). An unreadable body answers the reader's error text.
[[nodiscard]] std::expected<std::string, std::string> read_latest_body(std::string_view body);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_title_body(std::string_view body);

}  // namespace dorn::vexa_api

template <>
struct fmt::formatter<dorn::vexa_api::VexaFetchError> : fmt::formatter<std::string_view> {
  auto format(const dorn::vexa_api::VexaFetchError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
