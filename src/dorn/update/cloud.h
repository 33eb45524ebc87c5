#pragma once
// The radio firmware feed: the latest release of the Wireless Pellion's radio firmware, asked of a
// release distribution service over HTTPS, and the sentences its failures give the user.
//
// The caller builds the client (`FeedClient`) and hands it in; every call blocks its thread for
// the length of the request, so callers run it on the blocking pool.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "dorn/net/http.h"
#include "dorn/update/errors.h"
#include "dorn/update/release.h"

namespace dorn::update {

// The feed's reply body is read whole up to this size.
inline constexpr size_t kFeedReplyCap = net::kMiB;

struct FeedClient {
  std::string base;        // the feed's address up to its organisation segment, no trailing "/"
  std::string user_agent;  // "corvane/{version}"
  net::Options options;
};

// The check's client: 15 s to connect, 15 s for the whole request.
[[nodiscard]] FeedClient check_client(std::string base, std::string_view app_version,
                                      base::Clock& clock = base::real_clock());
// The download's client: 15 s to connect, 300 s for the whole request.
[[nodiscard]] FeedClient download_client(std::string base, std::string_view app_version,
                                         base::Clock& clock = base::real_clock());

// "{base}/io-norvik-wireless-pellion/pellion2/0.0.0": the feed is always asked as if nothing were
// installed; the caller compares versions itself.
[[nodiscard]] std::string release_address(const FeedClient& client);

// A GET through the client: its user agent and options.
[[nodiscard]] std::expected<net::Reply, net::HttpError> feed_get(const FeedClient& client, std::string url);

// The latest release; none when the feed answers 204 (whatever its body).
[[nodiscard]] std::expected<std::optional<Release>, ErrorChain> fetch_radio_release(const FeedClient& client);

// One sentence for a failed request; the client's error is logged, not kept as a cause.
[[nodiscard]] ErrorChain release_request_error(const net::HttpError& error);
// A request that was not answered: a transfer that could not be set up is the client's fault
// (http_client_error), anything else the request's (release_request_error).
[[nodiscard]] ErrorChain feed_request_error(const net::HttpError& error);
// "could not set up the HTTP client: {}" over the client's error.
[[nodiscard]] ErrorChain http_client_error(const net::HttpError& error);
// "The update server sent an unreadable reply."
[[nodiscard]] ErrorChain unreadable_reply_error();

}  // namespace dorn::update
