// The layout, metadata and key-picture commands against a local service: what the page gets and
// what the set of private layouts keeps.

#include <gtest/gtest.h>

#include "app/vexa.h"
#include "app/vexa_account.h"
#include "app/vexa_service.h"
#include "sim/fake_service.h"
#include "test_app.h"

namespace corvane {
namespace {

using sim::HttpReply;
using testing::invoke;

// Compared against the reply after JSON string encoding, as the page receives it.
constexpr std::string_view kPrivate = "This layout is private. Sign in to Vexa to see its legends.";

class VexaCommands : public ::testing::Test {
 protected:
  // The key-picture route is served by production because the assets origin is set to it.
  void SetUp() override {
    app.emplace<VexaService>(cvn::vexa::Origins{.production = production->origin(),
                                                .staging = staging->origin(),
                                                .assets = production->origin(),
                                                .startup_data = production->origin() + "/corvane-startup-data.json"});
    // The cache and account file live in the test's own folders.
    app.emplace<Cache>(t.cache_dir());
    app.emplace<AccountStore>(t.config_dir() / "vexa-account.json");
    setup_private_layouts(app);
  }

  // Waits on the dispatcher; an argument-free command sends {}.
  framework::Response call(std::string_view cmd, std::string_view args = "{}") {
    return invoke(app, std::string(cmd), args).get();
  }
  framework::Response layout(std::string_view id) {
    return call("get_layout", fmt::format(R"({{"layoutId":"{}","revisionId":"r1","geometry":"pellion"}})", id));
  }
  // Looks the id up under the private set's lock.
  bool is_private(const std::string& id) { return app.state<PrivateLayouts>().ids.lock()->contains(id); }

  // Two separate fake services let each origin's requests be told apart.
  std::unique_ptr<sim::FakeService> production = sim::FakeService::start();
  std::unique_ptr<sim::FakeService> staging = sim::FakeService::start();
  testing::TestApp t;
  framework::App app = t.app();
};

// Authorization decides the answer: without it the query gets the PrivateLayout error, so signing
// in turns the failed load into a success.
TEST_F(VexaCommands, PrivateLayoutsFollowTheLoads) {
  production->on("POST", "/graphql", [](const sim::HttpRequest& r) {
    if (!r.header("authorization")) return HttpReply::json(R"({"errors":[{"message":"PrivateLayout"}]})");
    return HttpReply::json(
        R"({"data":{"layout":{"hashId":"p1","title":"Mine","privacy":true,"revision":{"hashId":"r1",)"
        R"("qmkUptodate":null,"layers":[{"title":"Base","keys":[{}]},{"position":1}]}}}})");
  });
  auto signed_out = layout("p1");
  EXPECT_FALSE(signed_out.ok);
  EXPECT_EQ(signed_out.json, base::json::Json(std::string(kPrivate)).dump());
  // The refusal marks p1 private.
  EXPECT_TRUE(is_private("p1"));

  *app.state<AccountStore>().account.write() = Stored{"tok", "Ana"};
  auto signed_in = layout("p1");
  ASSERT_TRUE(signed_in.ok) << signed_in.json;
  // Omitted fields are filled with defaults: the first layer, sent without a position, gets 0, and
  // the second, sent without a title, gets an empty one.
  EXPECT_EQ(signed_in.json,
            R"({"hashId":"p1","title":"Mine","geometry":null,"privacy":true,"tags":[],"lastRevisionCompiled":false,)"
            R"("isLatestRevision":false,"revision":{"hashId":"r1","title":null,"createdAt":null,"model":"",)"
            R"("qmkVersion":null,"qmkUptodate":null,"hasDeletedLayers":false,"md5":null,"hexUrl":null,"zipUrl":null,)"
            R"("layers":[{"hashId":null,"builtIn":null,"position":0,"title":"Base","color":null,"keys":[{"tap":null,)"
            R"("hold":null,"doubleTap":null,"tapHold":null,"customLabel":null,"aurelColor":null,"icon":null,)"
            R"("emoji":null,"tappingTerm":null}]},{"hashId":null,"builtIn":null,"position":1,"title":"",)"
            R"("color":null,"keys":[]}]}})");
  // Loading it signed in clears the private mark.
  EXPECT_FALSE(is_private("p1"));
}

// Both origins fail; the reply names staging's 503, and the earlier private mark survives the
// failure.
TEST_F(VexaCommands, NetworkFailureLeavesThePrivateSetAlone) {
  app.state<PrivateLayouts>().ids.lock()->insert("p2");
  production->on("POST", "/graphql", HttpReply::status_only(502));
  staging->on("POST", "/graphql", HttpReply::status_only(503));
  auto r = layout("p2");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("Could not reach Vexa: 503 Service Unavailable")");
  EXPECT_TRUE(is_private("p2"));
}

// Categories sent as arrays become objects with id, code and name.
TEST_F(VexaCommands, MetadataAndKeyPictures) {
  production->on("GET", "/corvane-startup-data.json", HttpReply::json(R"({"categories":[[3,"c","C"]]})"));
  auto meta = call("get_metadata");
  ASSERT_TRUE(meta.ok) << meta.json;
  EXPECT_EQ(meta.json, R"({"keys":[],"categories":[{"id":3,"code":"c","name":"C"}]})");

  // The icon path is built from the icon and theme names.
  production->on("GET", "/k-light.svg", HttpReply::text("<svg/>"));
  auto icon = call("get_key_icon", R"({"icon":"k","theme":"light"})");
  ASSERT_TRUE(icon.ok) << icon.json;
  EXPECT_EQ(icon.json, R"("<svg/>")");
  // A theme differing only in letter case is not accepted.
  auto theme = call("get_key_icon", R"({"icon":"k","theme":"Light"})");
  EXPECT_FALSE(theme.ok);
  EXPECT_EQ(theme.json, R"("no such theme: Light")");
}

}  // namespace
}  // namespace corvane
