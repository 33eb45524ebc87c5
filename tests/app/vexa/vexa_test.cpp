// The layout, metadata and key-picture commands against a local service: what the page gets and
// what the set of private layouts keeps.

#include <gtest/gtest.h>

#include "app/connection/connection.h"
#include "app/flash/flash.h"
#include "app/common/settings.h"
#include "app/vexa/vexa.h"
#include "app/vexa/vexa_account.h"
#include "app/vexa/vexa_service.h"
#include "cvn/cloud/key_data.h"
#include "framework/ts_types.h"
#include "sim/fake_service.h"
#include "test_app.h"

namespace corvane {
namespace {

using sim::HttpReply;
using testing::invoke;

// The exact error the page gets for a private layout while signed out, compared after JSON string
// encoding.
constexpr std::string_view kPrivate = "This layout is private. Sign in to Vexa to see its legends.";

class VexaCommands : public ::testing::Test {
 protected:
  // Production and staging are separate services here, so a test can see which origin was asked;
  // assets and startup data come from production.
  void SetUp() override {
    app.emplace<VexaService>(cvn::cloud::Origins{.production = production->origin(),
                                                .staging = staging->origin(),
                                                .assets = production->origin(),
                                                .startup_data = production->origin() + "/corvane-startup-data.json"});
    app.emplace<Cache>(t.cache_dir());
    app.emplace<AccountStore>(t.config_dir() / "vexa-account.json");
    setup_private_layouts(app);
  }

  // Blocks on the dispatcher's reply; commands without arguments get an empty object.
  framework::Response call(std::string_view cmd, std::string_view args = "{}") {
    return invoke(app, std::string(cmd), args).get();
  }
  // Only the layout id varies; revision r1 and geometry pellion are fixed.
  framework::Response layout(std::string_view id) {
    return call("get_layout", fmt::format(R"({{"layoutId":"{}","revisionId":"r1","geometry":"pellion"}})", id));
  }
  bool is_private(const std::string& id) { return app.state<PrivateLayouts>().ids.lock()->contains(id); }

  std::unique_ptr<sim::FakeService> production = sim::FakeService::start();
  std::unique_ptr<sim::FakeService> staging = sim::FakeService::start();
  testing::TestApp t;
  framework::App app = t.app();
};

// The layout query refuses with PrivateLayout unless the request carries an authorization header,
// so the same load fails signed out and succeeds once an account is stored.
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
  // A refused private load adds the id to the private set.
  EXPECT_TRUE(is_private("p1"));

  *app.state<AccountStore>().account.write() = Stored{"tok", "Ana"};
  // With an account stored the load succeeds, so the request now carries authorization.
  auto signed_in = layout("p1");
  ASSERT_TRUE(signed_in.ok) << signed_in.json;
  // Fields the service left out come back filled: nulls, empty lists and titles, false flags, and
  // position 0 for the first layer, which gave none; the empty key gets every field as null.
  EXPECT_EQ(signed_in.json,
            R"({"hashId":"p1","title":"Mine","geometry":null,"privacy":true,"tags":[],"lastRevisionCompiled":false,)"
            R"("isLatestRevision":false,"revision":{"hashId":"r1","title":null,"createdAt":null,"model":"",)"
            R"("qmkVersion":null,"qmkUptodate":null,"hasDeletedLayers":false,"md5":null,"hexUrl":null,"zipUrl":null,)"
            R"("layers":[{"hashId":null,"builtIn":null,"position":0,"title":"Base","color":null,"keys":[{"tap":null,)"
            R"("hold":null,"doubleTap":null,"tapHold":null,"customLabel":null,"aurelColor":null,"icon":null,)"
            R"("emoji":null,"tappingTerm":null}]},{"hashId":null,"builtIn":null,"position":1,"title":"",)"
            R"("color":null,"keys":[]}]}})");
  // A successful load removes the id from the private set again.
  EXPECT_FALSE(is_private("p1"));
}

// Production fails with 502 and staging with 503; the page gets staging's status, and a failed
// request neither adds nor removes p2 in the private set.
TEST_F(VexaCommands, NetworkFailureLeavesThePrivateSetAlone) {
  app.state<PrivateLayouts>().ids.lock()->insert("p2");
  production->on("POST", "/graphql", HttpReply::status_only(502));
  staging->on("POST", "/graphql", HttpReply::status_only(503));
  auto r = layout("p2");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("Could not reach Vexa: 503 Service Unavailable")");
  EXPECT_TRUE(is_private("p2"));
}

// Startup categories arrive as [id, code, name] arrays and reach the page as objects; missing keys
// become an empty list.
TEST_F(VexaCommands, MetadataAndKeyPictures) {
  production->on("GET", "/corvane-startup-data.json", HttpReply::json(R"({"categories":[[3,"c","C"]]})"));
  auto meta = call("get_metadata");
  ASSERT_TRUE(meta.ok) << meta.json;
  EXPECT_EQ(meta.json, R"({"keys":[],"categories":[{"id":3,"code":"c","name":"C"}]})");

  // Key pictures are fetched from the assets origin as <icon>-<theme>.svg and passed back as a
  // JSON string.
  production->on("GET", "/k-light.svg", HttpReply::text("<svg/>"));
  auto icon = call("get_key_icon", R"({"icon":"k","theme":"light"})");
  ASSERT_TRUE(icon.ok) << icon.json;
  EXPECT_EQ(icon.json, R"("<svg/>")");
  // Theme names are matched exactly, so Light with a capital is refused.
  auto theme = call("get_key_icon", R"({"icon":"k","theme":"Light"})");
  EXPECT_FALSE(theme.ok);
  EXPECT_EQ(theme.json, R"("no such theme: Light")");
}

// The TypeScript declarations name the type KeyDataDocument, while a parse failure from
// read_key_data still speaks of struct Document.
TEST(VexaPageTypes, TheKeyDataDocumentKeepsItsReaderNameButNotTheBrowsersType) {
  framework::TsTypes types;
  EXPECT_EQ(types.ref<KeyDataDocument>(), "KeyDataDocument");
  EXPECT_NE(types.declarations().find("export interface KeyDataDocument {"), std::string::npos);
  auto wrong = cvn::cloud::read_key_data("5");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected struct Document");
}

// flash_check_vexa: the layout of the prepared firmware or the connected keyboard, asked at the
// service's latest-firmware address; a newer revision is loaded for its title.
class VexaCheck : public VexaCommands {
 protected:
  // Adds the flash run, connection state and settings that flash_check_vexa reads, on top of the
  // base fixture's stores.
  void SetUp() override {
    VexaCommands::SetUp();
    app.emplace<FlashRun>();
    app.emplace<ConnectionState>();
    app.emplace<SettingsStore>(t.config_dir() / "settings.json", Settings{});
  }

  // The keyboard's session as the live connection records it once the handshake is in.
  void connect(std::string layout_id, std::string revision_id, std::optional<dorn::core::KeyboardModel> model, uint16_t pid) {
    DeviceInfo device;
    device.id = "usb:1";
    device.model = model;
    device.pid = pid;
    auto state = app.state<ConnectionState>().inner.lock();
    state->current.status = ConnectionPhase::Ready;
    state->current.device = device;
    state->current.handshake = Handshake{std::move(layout_id), std::move(revision_id), 1};
  }
  // A firmware prepared for the held keyboard, which named its layout.
  void hold(LayoutIdentity layout) {
    // Replaces any hold with one for a second device that carries this layout.
    app.state<FlashRun>().inner.lock()->hold = FlashHold{"usb:2", std::nullopt, std::move(layout), true};
  }
  // The latest-firmware reply naming the service's newest revision.
  static HttpReply latest(std::string_view revision) {
    return HttpReply::json(base::json::Json{{"latest", revision}}.dump());
  }
  // The getLayout reply for a revision with this title and creation time.
  static HttpReply revision(std::string_view layout_id, std::string_view revision_id, std::string_view title,
                            std::string_view created_at) {
    // The title is spliced into the JSON unescaped, so a case may pass a JSON escape such as
    // backslash-t, which the reader decodes before trimming.
    return HttpReply::json(fmt::format(
        R"({{"data":{{"layout":{{"hashId":"{}","title":"{}","privacy":false,"revision":{{"hashId":"{}",)"
        R"("createdAt":"{}","layers":[]}}}}}}}})",
        layout_id, title, revision_id, created_at));
  }
  std::vector<base::LogEntry> check_entries(uint64_t seq) { return testing::entries_since(seq, "corvane::vexa"); }

  // The detail prefix logged for the keyboard that connect sets up in most tests: model in
  // Some(...) form and pid in hex.
  static constexpr std::string_view kRunning = "layout L1, running revision r1, model Some(Pellion), pid 0x1977";
};

// Steps build on each other: step 2 keeps step 1's keyboard and adds a hold, and still no layout
// is named, so the reply is null and nothing is requested.
TEST_F(VexaCheck, NoLayoutKnown) {
  // Nothing connected or prepared; then a keyboard and a prepared firmware whose layout id is empty,
  // which names no layout either (the service's address would lose its last part).
  for (int step : {0, 1, 2}) {
    SCOPED_TRACE(step);
    if (step == 1) connect("", "r1", dorn::core::KeyboardModel::Pellion, 0x1977);
    if (step == 2) hold(LayoutIdentity{"", "r1", 0x1977, dorn::core::KeyboardModel::Pellion});
    auto seq = testing::last_seq();
    EXPECT_EQ(call("flash_check_vexa"), (framework::Response{true, "null"}));
    auto entries = check_entries(seq);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::LogLevel::Info);
    EXPECT_EQ(entries[0].message, "No layout known for this keyboard, Vexa not checked");
    EXPECT_EQ(entries[0].detail, std::nullopt);
    EXPECT_EQ(production->request_count() + staging->request_count(), 0u);
  }
}

// When the newest revision equals the running one the reply is null and only the lookup is made.
TEST_F(VexaCheck, NewestRevisionRuns) {
  connect("L1", "r1", dorn::core::KeyboardModel::Pellion, 0x1977);
  production->on("GET", "/firmware/latest/L1", latest("r1"));
  auto seq = testing::last_seq();
  EXPECT_EQ(call("flash_check_vexa"), (framework::Response{true, "null"}));
  auto entries = check_entries(seq);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::LogLevel::Info);
  EXPECT_EQ(entries[0].message, "Vexa's newest revision is the one running");
  EXPECT_EQ(entries[0].detail, fmt::format("{}, geometry pellion, Vexa's newest r1", kRunning));
  EXPECT_EQ(production->request_count(), 1u) << "no layout is loaded";
}

// R1 against a running r1 counts as newer, since ids are compared with their letter case; a title
// that trims to nothing is sent as null; when the layout cannot be loaded the newer revision is
// still offered, without title or creation time, and the failure becomes the second log entry.
TEST_F(VexaCheck, NewerRevisionIsOfferedWithItsTitle) {
  struct Case {
    std::string name;
    std::string newest;
    HttpReply layout;
    std::string reply;
    std::string_view load_entry;
  } cases[] = {
      {"title trimmed", "r2", revision("L1", "r2", "  My layout \\t", "2026-03-04T05:06:07Z"),
       R"({"layout_id":"L1","revision_id":"r2","title":"My layout","created_at":"2026-03-04T05:06:07Z"})",
       "Layout loaded from Vexa"},
      {"only letter case differs", "R1", revision("L1", "R1", "\\u3000 ", "2026-01-01"),
       R"({"layout_id":"L1","revision_id":"R1","title":null,"created_at":"2026-01-01"})", "Layout loaded from Vexa"},
      {"private while signed out", "r3", HttpReply::json(R"({"errors":[{"message":"PrivateLayout"}]})"),
       R"({"layout_id":"L1","revision_id":"r3","title":null,"created_at":null})", "Couldn't load the layout from Vexa"},
  };
  connect("L1", "r1", dorn::core::KeyboardModel::Pellion, 0x1977);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case registers both routes again before calling, so the newest revision and layout
    // differ per case.
    production->on("GET", "/firmware/latest/L1", latest(c.newest));
    production->on("POST", "/graphql", c.layout);
    auto seq = testing::last_seq();
    EXPECT_EQ(call("flash_check_vexa"), (framework::Response{true, c.reply}));
    auto entries = check_entries(seq);
    // One entry for the lookup and one for the layout load.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, base::LogLevel::Info);
    EXPECT_EQ(entries[0].message, "Vexa has a newer revision");
    EXPECT_EQ(entries[0].detail, fmt::format("{}, geometry pellion, Vexa's newest {}", kRunning, c.newest));
    EXPECT_EQ(entries[1].message, c.load_entry);
  }
  // The layout loaded for r2 is written to the layout cache.
  EXPECT_TRUE(std::filesystem::exists(cvn::cloud::layout_cache_path(t.cache_dir(), "L1", "r2"))) << "kept for the flash";
}

// A 503 reports being offline and does not fall back to staging; a 404 falls back only when
// staging is on; without a keyboard model no request is made.
TEST_F(VexaCheck, FailedLookups) {
  const std::string offline = "Couldn't reach Vexa. Check your internet connection and try again.";
  const std::string no_layout = "Vexa has no layout at that link. Check the link and try again.";
  struct Case {
    std::string name;
    bool staging_on;
    std::optional<dorn::core::KeyboardModel> model;
    std::optional<HttpReply> production;  // none: 404
    std::string text;
    size_t requests;  // at both origins
  } cases[] = {
      {"service down", true, dorn::core::KeyboardModel::Pellion, HttpReply::status_only(503), offline, 1},
      {"404 at production, staging off", false, dorn::core::KeyboardModel::Pellion, std::nullopt, no_layout, 1},
      {"404 at production and staging", true, dorn::core::KeyboardModel::Pellion, std::nullopt, no_layout, 2},
      {"no model", true, std::nullopt, HttpReply::json(R"({"latest":"r2"})"), "Vexa has no firmware for this keyboard model.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh services per case keep the request counts at zero; the service's origins are pointed
    // at them by hand.
    production = sim::FakeService::start();
    staging = sim::FakeService::start();
    app.state<VexaService>().origins.production = production->origin();
    app.state<VexaService>().origins.staging = staging->origin();
    (void)app.state<SettingsStore>().set_vexa_staging(c.staging_on);
    if (c.production) production->on("GET", "/firmware/latest/L1", *c.production);
    connect("L1", "r1", c.model, 0x1977);
    auto seq = testing::last_seq();
    EXPECT_EQ(call("flash_check_vexa"), (framework::Response{false, base::json::Json(c.text).dump()}));
    auto entries = check_entries(seq);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::LogLevel::Warn);
    EXPECT_EQ(entries[0].message, "Couldn't check Vexa for a newer layout");
    // The log writes the model as Some(Pellion) or None, and the detail ends with the same text
    // the page gets.
    const std::string model = c.model ? "Some(Pellion)" : "None";
    EXPECT_EQ(entries[0].detail,
              fmt::format("layout L1, running revision r1, model {}, pid 0x1977: {}", model, c.text));
    EXPECT_EQ(production->request_count() + staging->request_count(), c.requests);
  }
}

// Production has no route for the lookup, so it answers 404 and staging is asked; the layout load
// also goes to production first, hence two requests there, and the reply is built from staging's
// layout.
TEST_F(VexaCheck, NotFoundAtProductionAsksStaging) {
  (void)app.state<SettingsStore>().set_vexa_staging(true);
  connect("L1", "r1", dorn::core::KeyboardModel::SkelmirQv, 0x2010);
  staging->on("GET", "/firmware/latest/L1", latest("r2"));
  staging->on("POST", "/graphql", revision("L1", "r2", "Staged", "2026-02-02"));
  auto r = call("flash_check_vexa");
  EXPECT_EQ(r, (framework::Response{true, R"({"layout_id":"L1","revision_id":"r2","title":"Staged","created_at":"2026-02-02"})"}));
  ASSERT_EQ(production->request_count(), 2u) << "the lookup, then the layout load";
  EXPECT_EQ(production->requests()[0].target, "/firmware/latest/L1");
  EXPECT_EQ(staging->requests().at(0).target, "/firmware/latest/L1");
}

// A hold naming a layout is checked instead of the connected keyboard, with its own model, pid and
// the geometry that follows from its model.
TEST_F(VexaCheck, PreparedLayoutWinsOverTheConnectedKeyboard) {
  connect("L1", "r1", dorn::core::KeyboardModel::Pellion, 0x1977);
  hold(LayoutIdentity{"P9", "p1", 0x2001, dorn::core::KeyboardModel::SkelmirQv});
  production->on("GET", "/firmware/latest/P9", latest("p1"));
  auto seq = testing::last_seq();
  EXPECT_EQ(call("flash_check_vexa"), (framework::Response{true, "null"}));
  auto entries = check_entries(seq);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].detail,
            "layout P9, running revision p1, model Some(SkelmirQv), pid 0x2001, geometry skelmir-qv, Vexa's newest p1");
  EXPECT_EQ(production->requests().at(0).target, "/firmware/latest/P9");
  EXPECT_EQ(app.state<FlashRun>().prepared_layout()->layout_id, "P9") << "the flash run is left as it was";

  // A hold without a layout (a firmware file that names none) leaves the keyboard's to check.
  app.state<FlashRun>().inner.lock()->hold->layout.reset();
  // With the hold's layout gone, the check falls back to the keyboard's layout L1.
  production->on("GET", "/firmware/latest/L1", latest("r1"));
  EXPECT_EQ(call("flash_check_vexa"), (framework::Response{true, "null"}));
  EXPECT_EQ(production->requests().back().target, "/firmware/latest/L1");
}

}  // namespace
}  // namespace corvane
