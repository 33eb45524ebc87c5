/*
 * Builds FeedClient values and asks the release feed for the radio firmware's latest release,
 * turning HTTP failures into sentences for the user. check_client and download_client both go
 * through feed_client, and feed_get sends a GET with the client's user agent and options.
 * fetch_radio_release reads the body first, then decides on the status, then parses the release.
 * The error helpers split failures into two kinds: a failure to build the client, whose HttpError
 * stays findable, and a failed request, which is only logged.
 */
#include "dorn/update/cloud.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"

namespace dorn::update {

namespace {

constexpr std::string_view kLog = "dorn_update::cloud";

FeedClient feed_client(std::string base, std::string_view app_version, base::Clock& clock,
                       std::chrono::nanoseconds total) {
  net::Timeouts timeouts = net::total_timeout(total);
  // The total timeout is set first and its connect part then overridden, so both clients get 15 s
  // to connect whatever their total.
  timeouts.connect = std::chrono::seconds(15);
  return FeedClient{.base = std::move(base),
                    .user_agent = fmt::format("corvane/{}", app_version),
                    .options = net::Options{.timeouts = timeouts, .clock = &clock}};
}

std::string_view http_kind_name(net::HttpError::Kind kind) {
  using K = net::HttpError::Kind;
  switch (kind) {
    case K::Build: return "Build";
    case K::Url: return "Url";
    case K::Connect: return "Connect";
    case K::Tls: return "Tls";
    case K::Timeout: return "Timeout";
    case K::Transfer: return "Transfer";
    case K::TooLarge: return "TooLarge";
    case K::Status: return "Status";
    case K::Decode: return "Decode";
  }
  // Reached only for a value outside the enumerators.
  return "Transfer";
}

std::string http_error_debug(const net::HttpError& e) {
  return fmt::format("HttpError {{ kind: {}, url: {}, detail: {} }}", http_kind_name(e.kind), base::debug(e.url),
                     base::debug(e.detail));
}

}  // namespace

FeedClient check_client(std::string base, std::string_view app_version, base::Clock& clock) {
  return feed_client(std::move(base), app_version, clock, std::chrono::seconds(15));
}

FeedClient download_client(std::string base, std::string_view app_version, base::Clock& clock) {
  return feed_client(std::move(base), app_version, clock, std::chrono::seconds(300));
}

std::string release_address(const FeedClient& client) {
  return fmt::format("{}/io-norvik-wireless-pellion/pellion2/0.0.0", client.base);
}

std::expected<net::Reply, net::HttpError> feed_get(const FeedClient& client, std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.headers.push_back(net::Header{"User-Agent", client.user_agent});
  return net::send(std::move(request), client.options);
}

std::expected<std::optional<Release>, ErrorChain> fetch_radio_release(const FeedClient& client) {
  auto reply = feed_get(client, release_address(client));
  if (!reply) return std::unexpected(feed_request_error(reply.error()));
  // The body is read before the status is looked at: a failed read is the request's failure.
  auto body = reply->read_body(kFeedReplyCap);
  if (!body) return std::unexpected(release_request_error(body.error()));
  // 204 means no release even with a body present, and 400 or 404 mean the feed has no such
  // release; any other status, 3xx included, is reported with its number.
  switch (long status = reply->status()) {
    case 204: return std::nullopt;
    case 200: break;
    case 400:
    case 404:
      return std::unexpected(error_from_message(
          fmt::format("The update server has no {}.", "radio firmware release for the Wireless Pellion")));
    default:
      return std::unexpected(error_from_message(fmt::format("The update server answered with HTTP {}.", status)));
  }
  auto release = read_release(*body);
  // A 200 whose body does not parse gives the generic unreadable-reply sentence; the parse failure
  // itself is not kept.
  if (!release) return std::unexpected(unreadable_reply_error());
  return std::move(*release);
}

ErrorChain release_request_error(const net::HttpError& error) {
  base::debug(kLog, "update request failed: {}", http_error_debug(error));
  switch (error.kind) {
    case net::HttpError::Kind::Timeout: return error_from_message("The update server did not answer in time.");
    case net::HttpError::Kind::Connect:
      return error_from_message("Cannot reach the update server. Check the internet connection.");
    // Every other kind puts the client's own text() into the sentence, including Build when this
    // function is called directly.
    default: return error_from_message(fmt::format("The update request failed: {}.", error.text()));
  }
}

ErrorChain feed_request_error(const net::HttpError& error) {
  // A Build failure goes to http_client_error only here; the failed body read in
  // fetch_radio_release goes straight to release_request_error.
  return error.kind == net::HttpError::Kind::Build ? http_client_error(error) : release_request_error(error);
}

ErrorChain http_client_error(const net::HttpError& error) {
  // Unlike release_request_error, this keeps the HttpError as the node's source value, so
  // find_error<net::HttpError> can still reach it.
  return context_over_value(error, "could not set up the HTTP client");
}

ErrorChain unreadable_reply_error() { return error_from_message("The update server sent an unreadable reply."); }

}  // namespace dorn::update
