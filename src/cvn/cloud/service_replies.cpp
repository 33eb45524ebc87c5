// The service's reply bodies read into records: the getLayout envelope and the sign-in account,
// and the errors' user texts. Apart from the exchanges (service.cpp, account.cpp), so the readers
// build without the network client.
#include "cvn/cloud/service.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cvn/cloud/account.h"

namespace cvn::cloud {

namespace {

// The layout as query_layout answers it, written while the reply is read (base::json::write_sorted).
struct LayoutText {
  // Holds the layout as text rather than as a parsed tree, so query_layout can hand it on and the
  // cache can store it as it is.
  std::string text;
};

struct GqlData {
  std::optional<LayoutText> layout;
};

struct GqlResponse {
  // When this is empty, read_layout_reply answers NoSuchRevision, as it does for an empty layout.
  std::optional<GqlData> data;
  std::vector<GqlError> errors;
};

}  // namespace
}  // namespace cvn::cloud

// Reads LayoutText straight from the JSON cursor rather than through a field description, because
// its value is a whole JSON value kept as text.
template <>
struct base::json::Codec<cvn::cloud::LayoutText> {
  template <class S>
  [[nodiscard]] static std::expected<cvn::cloud::LayoutText, Error> read(S& cursor) {
    cvn::cloud::LayoutText out;
    // write_sorted copies the value at the cursor as compact text with each object's keys sorted.
    // Two replies that differ only in key order therefore give the same text.
    if (auto written = write_sorted(cursor, out.text); !written) return std::unexpected(std::move(written).error());
    return out;
  }
};

template <>
struct base::json::Describe<cvn::cloud::GqlData> {
  static constexpr std::string_view name = "GqlData";
  static constexpr auto fields = std::tuple{field("layout", &cvn::cloud::GqlData::layout)};
};

template <>
struct base::json::Describe<cvn::cloud::GqlResponse> {
  static constexpr std::string_view name = "GqlResponse";
  static constexpr auto fields = std::tuple{field("data", &cvn::cloud::GqlResponse::data),
                                            field("errors", &cvn::cloud::GqlResponse::errors)};
};

namespace cvn::cloud {

std::string VexaError::text() const {
  switch (kind) {
    case Kind::Unreachable: return fmt::format("Could not reach Vexa: {}", detail);
    case Kind::Unexpected: return fmt::format("Vexa returned something unexpected: {}", detail);
    case Kind::Rejected: {
      std::vector<std::string_view> messages;
      for (const GqlError& e : errors) messages.push_back(e.message);
      // Messages are joined with ", ", so errors "a" and "b" read "Vexa rejected the request: a,
      // b".
      return fmt::format("Vexa rejected the request: {}", fmt::join(messages, ", "));
    }
    case Kind::Private: return "This layout is private. Sign in to Vexa to see its legends.";
    case Kind::CodeRefused: return "Vexa didn't accept that code. Get a new one and try again.";
    case Kind::NoSuchRevision: return "Vexa does not know this layout revision.";
  }
  // Reached only for a kind value outside the enumeration.
  return {};
}

std::expected<std::string, VexaError> read_layout_reply(std::string_view text) {
  auto response = base::json::from_text<GqlResponse>(text);
  if (!response) return std::unexpected(VexaError::unexpected(response.error().text()));
  // Errors are checked before data, so a reply that carries both errors and a layout still fails.
  if (!response->errors.empty()) {
    // One message containing "PrivateLayout" anywhere makes the whole answer Private, even beside
    // other errors.
    bool is_private = std::any_of(response->errors.begin(), response->errors.end(),
                                  [](const GqlError& e) { return e.message.find("PrivateLayout") != std::string::npos; });
    if (is_private) return std::unexpected(VexaError::private_layout());
    return std::unexpected(VexaError::rejected(std::move(response->errors)));
  }
  if (!response->data || !response->data->layout) return std::unexpected(VexaError::no_such_revision());
  return std::move(response->data->layout->text);
}

std::expected<Account, VexaError> read_account_reply(std::string_view text) {
  auto account = base::json::from_text<Account>(text);
  if (!account) return std::unexpected(VexaError::unexpected(account.error().text()));
  // A reply that parses but carries an empty token is read as the code being refused, not as an
  // unexpected reply.
  if (account->token.empty()) return std::unexpected(VexaError::code_refused());
  return std::move(*account);
}

}  // namespace cvn::cloud
