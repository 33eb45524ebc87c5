/*
 * Implements the HTTP exchanges behind the service calls. send applies the whole-exchange time
 * limit, and fetch_text rejects a status outside 2xx before reading anything. read_text caps the
 * body and decodes it by the reply's charset. query_layout chains these for the getLayout POST and
 * hands the text to read_layout_reply.
 */
#include "cvn/cloud/service.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "cvn/cloud/layout_document.h"

namespace cvn::cloud {

std::vector<std::string> base_urls(const Origins& origins, bool staging) {
  if (staging) return {origins.production, origins.staging};
  return {origins.production};
}

namespace {

// The charset parameter of a content type, lower case; empty when there is none.
std::string charset_of(std::string_view content_type) {
  // The whole header is lowered first, so the parameter name matches in any case and the value
  // comes back lower case. For text/html; Charset="UTF-8", the value after the 8-character
  // "charset=" is cut at the next ";", stripped of trailing blanks and then of its quotes, giving
  // utf-8.
  std::string ct = base::ascii_lower(content_type);
  auto at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view v = std::string_view(ct).substr(at + 8);
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

std::expected<dorn::net::Reply, VexaError> send(dorn::net::Request request, base::Clock& clock) {
  auto reply = dorn::net::send(std::move(request), {.timeouts = dorn::net::total_timeout(), .clock = &clock});
  if (!reply) return std::unexpected(VexaError::from_client_error(reply.error()));
  return std::move(*reply);
}

std::expected<std::string, VexaError> read_text(dorn::net::Reply& reply, size_t cap) {
  auto body = reply.read_body(cap);
  if (!body) return std::unexpected(VexaError::from_client_error(body.error()));
  return base::decode_text(std::move(*body), charset_of(reply.header("content-type").value_or("")));
}

std::expected<std::string, VexaError> fetch_text(dorn::net::Request request, size_t cap, base::Clock& clock) {
  auto reply = send(std::move(request), clock);
  if (!reply) return std::unexpected(reply.error());
  // The status is checked before the body, so an error page is never read or decoded.
  if (reply->status() < 200 || reply->status() > 299) return std::unexpected(VexaError::from_status(reply->status()));
  return read_text(*reply, cap);
}

std::string layout_request_body(std::string_view hash_id, std::string_view revision_id, std::string_view geometry) {
  // The ids and geometry go in as separate JSON strings, so the JSON writer escapes them and
  // nothing is spliced into the query text.
  base::json::Json variables = base::json::Json::object();
  variables["geometry"] = std::string(geometry);
  variables["hashId"] = std::string(hash_id);
  variables["revisionId"] = std::string(revision_id);
  base::json::Json body = base::json::Json::object();
  body["operationName"] = "getLayout";
  body["query"] = std::string(kGetLayoutDocument);
  body["variables"] = std::move(variables);
  return base::json::dump_compact(body);
}

std::expected<std::string, VexaError> query_layout(std::string_view base, const std::optional<std::string>& token,
                                                   std::string_view hash_id, std::string_view revision_id,
                                                   std::string_view geometry, base::Clock& clock) {
  auto request = dorn::net::post_json(fmt::format("{}/graphql", base), layout_request_body(hash_id, revision_id, geometry));
  // Without a token no authorization header is sent.
  if (token) request.headers.push_back({"authorization", fmt::format("bearer {}", *token)});
  auto text = fetch_text(std::move(request), kLayoutCap, clock);
  if (!text) return std::unexpected(text.error());
  return read_layout_reply(*text);
}

}  // namespace cvn::cloud
