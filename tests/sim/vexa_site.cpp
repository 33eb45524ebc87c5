/*
 * Fakes the layout site on one FakeService. The GraphQL POST handler reads the hashId and
 * revisionId variables from the body and replies with the matching layout's document, or with a
 * null layout. Each layout also gets a latest-firmware route naming its revision, and the start-up
 * data path gets a fixed two-key document. The handler captures its own copy of the layouts.
 */
#include "sim/vexa_site.h"

#include <optional>

#include "base/json.h"

namespace sim {

namespace {

using base::json::Json;

// The request's variables as the layout request sends them, or none for another body.
std::optional<std::pair<std::string, std::string>> requested_ids(const HttpRequest& request) {
  Json body = Json::parse(request.body, nullptr, false);
  // A body that isn't a JSON object, or that lacks either id as a string, gives no ids, so the
  // handler answers with a null layout.
  if (!body.is_object() || !body.contains("variables")) return std::nullopt;
  const Json& v = body["variables"];
  if (!v.is_object() || !v.contains("hashId") || !v.contains("revisionId")) return std::nullopt;
  if (!v["hashId"].is_string() || !v["revisionId"].is_string()) return std::nullopt;
  return std::pair{v["hashId"].get<std::string>(), v["revisionId"].get<std::string>()};
}

}  // namespace

std::string site_layout_json(const SiteLayout& layout) {
  Json key_a = {{"tap", {{"code", "KC_A"}}}};
  Json key_b = {{"tap", {{"code", "KC_B"}}}, {"hold", {{"code", "KC_LSFT"}}}};
  // The Symbols layer holds one empty key object.
  Json layers = Json::array({{{"title", "Base"}, {"position", 0}, {"keys", Json::array({key_a, key_b})}},
                             {{"title", "Symbols"}, {"position", 1}, {"keys", Json::array({Json::object()})}}});
  // The fixed title and timestamp make the reply for a given layout the same on every call.
  Json revision = {{"hashId", layout.revision_id}, {"title", "First"}, {"createdAt", "2026-01-02T03:04:05Z"},
                   {"layers", layers}};
  Json data = {{"layout", {{"hashId", layout.layout_id}, {"title", layout.title}, {"privacy", false},
                           {"tags", Json::array()}, {"revision", revision}}}};
  return data.dump();
}

void serve_vexa_site(FakeService& service, std::vector<SiteLayout> layouts) {
  service.on("POST", "/graphql", [layouts](const HttpRequest& request) {
    auto ids = requested_ids(request);
    // Both ids must match. A known layout_id with another revision_id still gets the null layout.
    if (ids)
      for (const auto& l : layouts)
        if (l.layout_id == ids->first && l.revision_id == ids->second)
          return HttpReply::json(R"({"data":)" + site_layout_json(l) + "}");
    return HttpReply::json(R"({"data":{"layout":null}})");
  });
  // One firmware route is added per layout, each returning that layout's revision_id as "latest".
  for (const auto& l : layouts)
    service.on("GET", "/firmware/latest/" + l.layout_id, HttpReply::json(Json{{"latest", l.revision_id}}.dump()));
  service.on("GET", std::string(kStartupDataPath),
             HttpReply::json(R"({"keys":[{"code":"KC_A","label":"A","key_category_id":1,"tap":true},)"
                             R"({"code":"KC_B","label":"B","key_category_id":1,"tap":true}],)"
                             R"("categories":[{"id":1,"code":"letters","name":"Letters"}]})"));
}

}  // namespace sim
