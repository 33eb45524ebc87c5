#pragma once
// The application side's client of the Vexa service: its origins, the getLayout request, and
// `VexaError`, the error of every service call of the application with its one user text per kind.
//
// Every call builds its own client with a 15-second limit on the whole exchange (dorn/net/http.h);
// no call is retried here: trying another origin is the caller's decision.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "dorn/net/http.h"

namespace cvn::cloud {

// Sets up the HTTP stack under every service call; the program's entry calls it on the main thread

// Where the service lives. API origins are "https" origins without a path or trailing slash;
// `startup_data` is the whole address of the start-up data. Tests inject origins of their own.
struct Origins {
  std::string production;
  std::string staging;
  std::string assets;
  std::string startup_data;
  std::string configurator;  // the web site whose layout links the flash page takes
};

// The shipped program's origins.
const Origins& default_origins();

// The API origins to try, production first; staging too when the staging switch is on.
std::vector<std::string> base_urls(const Origins& origins, bool staging);

// Body caps: layouts and the key-data document 16 MiB; key pictures, sign-in and other small
// replies 1 MiB.
inline constexpr size_t kLayoutCap = 16 * dorn::net::kMiB;
inline constexpr size_t kMetadataCap = 16 * dorn::net::kMiB;
inline constexpr size_t kPictureCap = dorn::net::kMiB;
inline constexpr size_t kSmallCap = dorn::net::kMiB;

struct GqlError {
  std::string message;
};

struct VexaError {
  enum class Kind { Unreachable, Unexpected, Rejected, Private, CodeRefused, NoSuchRevision };
  Kind kind = Kind::Unreachable;
  std::string detail;            // Unreachable, Unexpected
  std::vector<GqlError> errors;  // Rejected

  // The user text of the kind.
  [[nodiscard]] std::string text() const;

  static VexaError unreachable(std::string detail) { return {Kind::Unreachable, std::move(detail), {}}; }
  static VexaError unexpected(std::string detail) { return {Kind::Unexpected, std::move(detail), {}}; }
  static VexaError rejected(std::vector<GqlError> errors) { return {Kind::Rejected, {}, std::move(errors)}; }
  static VexaError private_layout() { return {Kind::Private, {}, {}}; }
  static VexaError code_refused() { return {Kind::CodeRefused, {}, {}}; }
  static VexaError no_such_revision() { return {Kind::NoSuchRevision, {}, {}}; }
  // Unreachable, carrying the client's own error text.
  static VexaError from_client_error(const dorn::net::HttpError& e) { return unreachable(e.text()); }
  // Unreachable, carrying the status line ("404 Not Found").
  static VexaError from_status(long status) { return unreachable(dorn::net::status_line(status)); }
};

// ---- Exchanges shared by the application's service calls ----------------------------------------

// Sends with the 15-second limit on the whole exchange; a client failure is Unreachable.
[[nodiscard]] std::expected<dorn::net::Reply, VexaError> send(dorn::net::Request request, base::Clock& clock);
// The rest of the body as text (decoded by the charset the content type names, UTF-8 when it names
// none); a client failure, a body over `cap` included, is Unreachable.
[[nodiscard]] std::expected<std::string, VexaError> read_text(dorn::net::Reply& reply, size_t cap);
// send, then a status outside 200 to 299 is Unreachable with the status line (the body unread),
// then read_text.
[[nodiscard]] std::expected<std::string, VexaError> fetch_text(dorn::net::Request request, size_t cap,
                                                               base::Clock& clock);

// ---- getLayout ----------------------------------------------------------------------------------

// The compact request body: operationName, query, variables {geometry, hashId, revisionId}.
std::string layout_request_body(std::string_view hash_id, std::string_view revision_id, std::string_view geometry);

// The getLayout reply's body read: the layout written compactly with every object's members
// sorted by key, the last of a repeated key winning. Errors: Unexpected (not the reply's form),
// Private (an error naming "PrivateLayout"), Rejected (the other errors), NoSuchRevision (no layout).
[[nodiscard]] std::expected<std::string, VexaError> read_layout_reply(std::string_view text);

// POSTs getLayout to "{base}/graphql" (with "authorization: bearer {token}" when a token is
// given) and answers the reply's layout written compactly with every object's members sorted by
// key, the last of a repeated key winning. Errors: Unreachable, Unexpected, Rejected, Private,
// NoSuchRevision.
[[nodiscard]] std::expected<std::string, VexaError> query_layout(std::string_view base,
                                                                 const std::optional<std::string>& token,
                                                                 std::string_view hash_id,
                                                                 std::string_view revision_id,
                                                                 std::string_view geometry,
                                                                 base::Clock& clock = base::real_clock());

}  // namespace cvn::cloud

template <>
struct base::json::Describe<cvn::cloud::GqlError> {
  static constexpr std::string_view name = "GqlError";
  static constexpr auto fields = std::tuple{field("message", &cvn::cloud::GqlError::message, kRequired)};
};
