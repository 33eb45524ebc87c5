#pragma once
// The one HTTP client of the program, on libcurl: a request, its reply head, then its body.
//
// Every call builds its own transfer and drops it when done; no connection outlives a call. Rules
// every call shares:
// - HTTPS only, for the request and for every redirect. Plain http is accepted only when the host
//   is a literal loopback address (127.0.0.0/8, [::1]) or "localhost" (the local services the tests
//   start), and a redirect may go to plain http only from such an origin to such an origin.
// - Certificates are checked against the system's trust store (a test program links an authority
//   of its own in its place: tests/sim/test_authority.h).
// - Redirects are followed here, not by libcurl, so each hop passes the same check: at most 10;
//   301, 302 and 303 continue as GET without a body, 307 and 308 repeat the request; the
//   authorization header is dropped when the redirect leaves the origin.
// - Time-outs are counted on a base::Clock: either one deadline for the whole exchange (the
//   application's calls) or one for the head and a fresh one for the body (the device layer's).
// - A body is read up to a cap given by the caller; more is an error, not a cut.
// - Headers sent: "Host", "Accept: */*", the caller's, and an empty "Expect:" (libcurl would
//   otherwise add "Expect: 100-continue" to large bodies).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"

namespace dorn::net {

// Sets up libcurl and the TLS library under it, once for the process; later calls do nothing. The
// program calls it on its main thread before any other thread runs: that set-up is not safe beside
// other threads, and made here the TLS library keeps its state to the process's very end, so a
// request still in flight when the process exits never runs on freed tables. A program that does not
// call it gets the set-up with its first request.
void init_http();

struct Header {
  std::string name;  // as written; compare without regard to case
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as is; set a content type header with it
};

// A JSON POST: the body and "content-type: application/json".
Request post_json(std::string url, std::string body);

struct Timeouts {
  // When set, the whole exchange (connection, redirects, head and body) must end within it.
  std::optional<std::chrono::nanoseconds> total;
  // Otherwise: the head must arrive within `head` of sending, and reading the body gets `body`.
  std::chrono::nanoseconds head = std::chrono::seconds(30);
  std::chrono::nanoseconds body = std::chrono::seconds(30);
  // When set, each connection (every redirect's too) must be made within it; libcurl times this
  // one itself, on the system's clock. A miss is a Timeout.
  std::optional<std::chrono::nanoseconds> connect;
};

inline constexpr size_t kMiB = size_t{1} << 20;

// The application side's calls: 15 seconds for everything.
inline Timeouts total_timeout(std::chrono::nanoseconds total = std::chrono::seconds(15)) {
  Timeouts t;
  t.total = total;
  return t;
}
// The device layer's calls: 30 seconds for the head, 30 more for the body.
inline Timeouts head_and_body_timeouts() { return Timeouts{}; }

struct Options {
  Timeouts timeouts;
  base::Clock* clock = nullptr;  // real_clock() when null
};

// Why an exchange failed. `text()` is the client's own error text that the services' error texts
// carry.
struct HttpError {
  enum class Kind {
    Build,     // the transfer could not be set up
    Url,       // the address does not parse, or its scheme or redirect is refused
    Connect,   // name resolution, connection
    Tls,       // TLS handshake or certificate
    Timeout,   // a deadline passed
    Transfer,  // the exchange broke off while sending or receiving
    TooLarge,  // the body is larger than the caller's cap
    Status,    // made by `status_error`: the reply's status was a failure
    Decode,    // made by callers: the body does not read as expected
  };
  Kind kind = Kind::Transfer;
  std::string detail;
  std::string url;
  std::optional<long> status;  // the reply status, for Status

  std::string text() const;
};

// An error for a reply status 400 to 599, with that status readable from it.
HttpError status_error(long status, std::string url);
// An error for a body that does not decode as expected: `detail` is the decoder's message.
HttpError decode_error(std::string detail, std::string url);

// "404 Not Found"; "599 <unknown status code>" for a number without a standard reason phrase.
std::string status_line(long status);

// A text as one path segment: every byte but the ASCII letters, digits, "-", ".", "_" and "~"
// percent-encoded; "." and ".." are encoded whole so they cannot move up a level.
std::string encode_path_segment(std::string_view text);

struct Transfer;

// A reply whose head has arrived; the body is still to be read.
class Reply {
 public:
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  [[nodiscard]] long status() const;
  [[nodiscard]] const std::vector<Header>& headers() const;
  // The first header of that name (any case), or nothing.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The address that answered, after redirects.
  [[nodiscard]] const std::string& url() const;

  // Reads the rest of the body: at most `cap` bytes, else TooLarge. Call once.
  [[nodiscard]] std::expected<std::string, HttpError> read_body(size_t cap);
  // Reads the rest of the body into `file` (a new file of mode 0600: one already there, or a link,
  // fails with Build) instead, chunk by chunk, never
  // holding it whole: at most `cap` bytes, else TooLarge; `on_chunk` (may be empty) hears each chunk
  // once it is written. Returns the bytes written. What was written stays on a failure; the caller
  // removes the file. Call once, instead of read_body.
  [[nodiscard]] std::expected<uint64_t, HttpError> read_body_to_file(
      const std::filesystem::path& file, size_t cap, const std::function<void(std::string_view chunk)>& on_chunk = {});

 private:
  friend std::expected<Reply, HttpError> send(Request request, const Options& options);
  explicit Reply(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> transfer_;
};

// Sends the request, follows redirects and returns once the final reply's head has arrived,
// whatever its status.
[[nodiscard]] std::expected<Reply, HttpError> send(Request request, const Options& options);

// A whole reply.
struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
};

// send, then read_body(cap) — also for replies with a failure status, whose body the callers
// usually ignore (use `send` to leave it unread).
[[nodiscard]] std::expected<Response, HttpError> fetch(Request request, const Options& options, size_t cap);

}  // namespace dorn::net

template <>
struct fmt::formatter<dorn::net::HttpError> : fmt::formatter<std::string_view> {
  auto format(const dorn::net::HttpError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
