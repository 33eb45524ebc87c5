/*
 * Asks the Vexa service, with blocking calls, for the latest firmware revision of a layout and for
 * a revision's title, and decodes each JSON reply in this file. The reply records declared here
 * are described to base::json by specializations placed outside the namespace. read_reply maps
 * each failure into a VexaFetchError of kind Network: a transport failure, a 4xx or 5xx status, an
 * unreadable body or a decode failure. Every request builds its options from the caller's clock,
 * which must outlive the call.
 */
#include "dorn/vexa/queries.h"

#include "base/json.h"

namespace dorn::vexa {

namespace {

// The single field "latest" is required, so a reply without it fails to decode and does not yield
// an empty text.
struct LatestResponse {
  std::string latest;
};

// Each level of the GraphQL reply is optional, so a missing or null level decodes as absent and is
// not an error.
struct GqlRevision {
  std::optional<std::string> title;
};
struct GqlLayout {
  std::optional<GqlRevision> revision;
};
struct GqlData {
  std::optional<GqlLayout> layout;
};
struct GqlResponse {
  std::optional<GqlData> data;
};

// Options keeps a pointer to `clock`, so the clock must stay alive until the send returns.
net::Options blocking_options(base::Clock& clock) {
  return net::Options{.timeouts = net::head_and_body_timeouts(), .clock = &clock};
}

}  // namespace
}  // namespace dorn::vexa

template <>
struct base::json::Describe<dorn::vexa::LatestResponse> {
  static constexpr std::string_view name = "LatestResponse";
  // kRequired marks the one field whose absence fails the decode; the other descriptions below
  // leave their fields optional.
  static constexpr auto fields = std::tuple{field("latest", &dorn::vexa::LatestResponse::latest, kRequired)};
};
template <>
struct base::json::Describe<dorn::vexa::GqlRevision> {
  static constexpr std::string_view name = "GqlRevision";
  static constexpr auto fields = std::tuple{field("title", &dorn::vexa::GqlRevision::title)};
};
template <>
struct base::json::Describe<dorn::vexa::GqlLayout> {
  static constexpr std::string_view name = "GqlLayout";
  static constexpr auto fields = std::tuple{field("revision", &dorn::vexa::GqlLayout::revision)};
};
template <>
struct base::json::Describe<dorn::vexa::GqlData> {
  static constexpr std::string_view name = "GqlData";
  static constexpr auto fields = std::tuple{field("layout", &dorn::vexa::GqlData::layout)};
};
template <>
struct base::json::Describe<dorn::vexa::GqlResponse> {
  static constexpr std::string_view name = "GqlResponse";
  static constexpr auto fields = std::tuple{field("data", &dorn::vexa::GqlResponse::data)};
};

namespace dorn::vexa {

std::string VexaFetchError::text() const {
  switch (kind) {
    // An error without its payload keeps the prefix and adds nothing, for example "Firmware error:
    // ".
    case Kind::Firmware: return fmt::format("Firmware error: {}", firmware ? firmware->text() : std::string());
    case Kind::InvalidUrl: return "Not a valid Vexa URL";
    case Kind::Network: return fmt::format("Network error: {}", network ? network->text() : std::string());
  }
  // Reached only by a kind value outside the enumerators.
  return {};
}

std::optional<long> VexaFetchError::status() const {
  // Only a Network error whose HTTP error is of kind Status has a status; transport failures and
  // decode errors give none.
  if (kind == Kind::Network && network && network->kind == net::HttpError::Kind::Status) return network->status;
  return std::nullopt;
}

std::expected<net::Reply, net::HttpError> blocking_get(std::string_view url, base::Clock& clock) {
  return net::send(net::Request{.url = std::string(url)}, blocking_options(clock));
}

namespace {

// A reply status 400 to 599 is a failure; then the body, capped, read as T.
template <class T>
std::expected<T, VexaFetchError> read_reply(std::expected<net::Reply, net::HttpError> reply) {
  if (!reply) return std::unexpected(VexaFetchError::from_network(reply.error()));
  // Only 400 to 599 fail here. Any other status, including 3xx, goes on to have its body read and
  // decoded.
  if (reply->status() >= 400 && reply->status() <= 599)
    return std::unexpected(VexaFetchError::from_network(net::status_error(reply->status(), reply->url())));
  // The body is read only up to kReplyCap.
  auto body = reply->read_body(kReplyCap);
  if (!body) return std::unexpected(VexaFetchError::from_network(body.error()));
  auto value = base::json::from_text<T>(*body);
  // The decoder's message becomes a decode error tied to the reply's URL.
  if (!value) return std::unexpected(VexaFetchError::from_network(net::decode_error(value.error().text(), reply->url())));
  return std::move(*value);
}

}  // namespace

std::expected<std::string, VexaFetchError> fetch_latest_firmware(std::string_view base, std::string_view geometry,
                                                                  std::string_view layout_id,
                                                                  const std::optional<std::string>& known_revision,
                                                                  base::Clock& clock) {
  // A known revision is returned without any request.
  if (known_revision) return *known_revision;
  // Examples: layout "default" with geometry "g1" asks "{base}/firmware/latest/g1/default"; layout
  // "a7" asks "{base}/firmware/latest/a7". Only the segment is encoded; `base` is used exactly as
  // given.
  std::string url = layout_id == "default"
                        ? fmt::format("{}/firmware/latest/{}/default", base, net::encode_path_segment(geometry))
                        : fmt::format("{}/firmware/latest/{}", base, net::encode_path_segment(layout_id));
  auto latest = read_reply<LatestResponse>(blocking_get(url, clock));
  if (!latest) return std::unexpected(latest.error());
  return std::move(latest->latest);
}

std::string title_request_body(std::string_view hash_id, std::string_view revision_id, std::string_view geometry) {
  base::json::Json variables = base::json::Json::object();
  variables["geometry"] = std::string(geometry);
  variables["hashId"] = std::string(hash_id);
  variables["revisionId"] = std::string(revision_id);
  base::json::Json body = base::json::Json::object();
  body["query"] = std::string(kTitleDocument);
  body["variables"] = std::move(variables);
  // Compact output with no indent, non-ASCII characters kept as they are, and invalid UTF-8
  // replaced instead of raising an error.
  return body.dump(-1, ' ', false, base::json::Json::error_handler_t::replace);
}

std::expected<std::optional<std::string>, VexaFetchError> fetch_revision_title(std::string_view base,
                                                                                std::string_view hash_id,
                                                                                std::string_view revision_id,
                                                                                std::string_view geometry,
                                                                                base::Clock& clock) {
  // POSTs the JSON body to "{base}/graphql".
  auto request = net::post_json(fmt::format("{}/graphql", base), title_request_body(hash_id, revision_id, geometry));
  auto response = read_reply<GqlResponse>(net::send(std::move(request), blocking_options(clock)));
  if (!response) return std::unexpected(response.error());
  // A missing level anywhere from data to revision gives an absent title rather than an error, as
  // does a null title.
  if (!response->data || !response->data->layout || !response->data->layout->revision) return std::nullopt;
  return std::move(response->data->layout->revision->title);
}

}  // namespace dorn::vexa
