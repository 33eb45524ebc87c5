// The bodies of the flash side's small service replies read into records; apart from the
// exchanges (queries.cpp), so the readers build without the network client.
#include "dorn/vexa_api/queries.h"

#include <optional>
#include <string>

#include "base/json.h"

namespace dorn::vexa_api {
namespace {

// "latest" is declared required below, so a body without it is an error and never an empty
// revision.
struct LatestResponse {
  std::string latest;
};

// Every level is optional, so a missing or null level reads as absent and is not an error.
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

}  // namespace
}  // namespace dorn::vexa_api

// These specializations must sit outside the namespace because they specialize base::json's
// template.
template <>
struct base::json::Describe<dorn::vexa_api::LatestResponse> {
  static constexpr std::string_view name = "LatestResponse";
  static constexpr auto fields = std::tuple{field("latest", &dorn::vexa_api::LatestResponse::latest, kRequired)};
};
template <>
struct base::json::Describe<dorn::vexa_api::GqlRevision> {
  static constexpr std::string_view name = "GqlRevision";
  static constexpr auto fields = std::tuple{field("title", &dorn::vexa_api::GqlRevision::title)};
};
template <>
struct base::json::Describe<dorn::vexa_api::GqlLayout> {
  static constexpr std::string_view name = "GqlLayout";
  static constexpr auto fields = std::tuple{field("revision", &dorn::vexa_api::GqlLayout::revision)};
};
template <>
struct base::json::Describe<dorn::vexa_api::GqlData> {
  static constexpr std::string_view name = "GqlData";
  static constexpr auto fields = std::tuple{field("layout", &dorn::vexa_api::GqlData::layout)};
};
template <>
struct base::json::Describe<dorn::vexa_api::GqlResponse> {
  static constexpr std::string_view name = "GqlResponse";
  static constexpr auto fields = std::tuple{field("data", &dorn::vexa_api::GqlResponse::data)};
};

namespace dorn::vexa_api {

// The decoder's error text is passed back as it is; read_reply turns it into a decode error.
std::expected<std::string, std::string> read_latest_body(std::string_view body) {
  auto latest = base::json::from_text<LatestResponse>(body);
  if (!latest) return std::unexpected(latest.error().text());
  return std::move(latest->latest);
}

std::expected<std::optional<std::string>, std::string> read_title_body(std::string_view body) {
  auto response = base::json::from_text<GqlResponse>(body);
  if (!response) return std::unexpected(response.error().text());
  // A missing layout, revision or title all give an absent title, so GraphQL replies that carry
  // only errors still succeed.
  if (!response->data || !response->data->layout || !response->data->layout->revision) return std::nullopt;
  return std::move(response->data->layout->revision->title);
}

}  // namespace dorn::vexa_api
