/*
 * Asks the Vexa service, with blocking calls, for the latest firmware revision of a layout and for
 * a revision's title. The reply bodies are decoded by the readers read_latest_body and
 * read_title_body, which read_reply receives as callables. read_reply turns a transport failure, a
 * 4xx or 5xx status, an unreadable body or a reader's error text into a Network VexaFetchError.
 * Each call builds its options from the caller's clock.
 */
#include "dorn/vexa_api/queries.h"

#include <type_traits>

#include "base/json.h"

namespace dorn::vexa_api {

namespace {

// Options holds a pointer to the caller's clock, so the clock must outlive the send.
net::Options blocking_options(base::Clock& clock) {
  return net::Options{.timeouts = net::head_and_body_timeouts(), .clock = &clock};
}

}  // namespace

std::string VexaFetchError::text() const {
  switch (kind) {
    // A missing payload leaves just the prefix, for example "Network error: ".
    case Kind::Firmware: return fmt::format("Firmware error: {}", firmware ? firmware->text() : std::string());
    case Kind::InvalidUrl: return "Not a valid Vexa URL";
    case Kind::Network: return fmt::format("Network error: {}", network ? network->text() : std::string());
  }
  // Only reached for a kind value outside the enumerators.
  return {};
}

std::optional<long> VexaFetchError::status() const {
  if (kind == Kind::Network && network && network->kind == net::HttpError::Kind::Status) return network->status;
  return std::nullopt;
}

std::expected<net::Reply, net::HttpError> blocking_get(std::string_view url, base::Clock& clock) {
  return net::send(net::Request{.url = std::string(url)}, blocking_options(clock));
}

namespace {

// A reply status 400 to 599 is a failure; then the body, capped, read by `read` (a body answer or
// the reader's error text, which becomes a decode error).
template <class Read>
auto read_reply(std::expected<net::Reply, net::HttpError> reply, Read read)
    -> std::expected<typename std::invoke_result_t<Read, std::string_view>::value_type, VexaFetchError> {
  if (!reply) return std::unexpected(VexaFetchError::from_network(reply.error()));
  // Statuses outside 400 to 599, such as 3xx, have their body read.
  if (reply->status() >= 400 && reply->status() <= 599)
    return std::unexpected(VexaFetchError::from_network(net::status_error(reply->status(), reply->url())));
  auto body = reply->read_body(kReplyCap);
  if (!body) return std::unexpected(VexaFetchError::from_network(body.error()));
  auto value = read(*body);
  // The reader's error text becomes the message of a decode error tied to the reply's URL.
  if (!value) return std::unexpected(VexaFetchError::from_network(net::decode_error(value.error(), reply->url())));
  return std::move(*value);
}

}  // namespace

std::expected<std::string, VexaFetchError> fetch_latest_firmware(std::string_view base, std::string_view geometry,
                                                                  std::string_view layout_id,
                                                                  const std::optional<std::string>& known_revision,
                                                                  base::Clock& clock) {
  // Given a known revision, no request is sent.
  if (known_revision) return *known_revision;
  // Only the layout id or geometry is path-encoded; `base` is used as it is. Example: layout
  // "default" with geometry "g1" asks "{base}/firmware/latest/g1/default".
  std::string url = layout_id == "default"
                        ? fmt::format("{}/firmware/latest/{}/default", base, net::encode_path_segment(geometry))
                        : fmt::format("{}/firmware/latest/{}", base, net::encode_path_segment(layout_id));
  return read_reply(blocking_get(url, clock), read_latest_body);
}

std::string title_request_body(std::string_view hash_id, std::string_view revision_id, std::string_view geometry) {
  base::json::Json variables = base::json::Json::object();
  variables["geometry"] = std::string(geometry);
  variables["hashId"] = std::string(hash_id);
  variables["revisionId"] = std::string(revision_id);
  base::json::Json body = base::json::Json::object();
  body["query"] = std::string(kTitleDocument);
  body["variables"] = std::move(variables);
  return base::json::dump_compact(body);
}

std::expected<std::optional<std::string>, VexaFetchError> fetch_revision_title(std::string_view base,
                                                                                std::string_view hash_id,
                                                                                std::string_view revision_id,
                                                                                std::string_view geometry,
                                                                                base::Clock& clock) {
  auto request = net::post_json(fmt::format("{}/graphql", base), title_request_body(hash_id, revision_id, geometry));
  // The reply is POSTed to "{base}/graphql"; a reply with no title gives an absent value, not an
  // error.
  return read_reply(net::send(std::move(request), blocking_options(clock)), read_title_body);
}

}  // namespace dorn::vexa_api
