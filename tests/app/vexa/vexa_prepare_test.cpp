// flash_prepare_vexa through the dispatcher, against a local service: how "source" is read, what the
// reply and the flash run get, and what the activity log says.

#include <gtest/gtest.h>

#include "app/connection/connection.h"
#include "app/flash/flash.h"
#include "app/common/settings.h"
#include "app/vexa/vexa.h"
#include "app/vexa/vexa_service.h"
#include "sim/fake_service.h"
#include "test_app.h"

namespace corvane {
namespace {

using sim::HttpReply;
using testing::invoke;

// The body every firmware download returns; a successful prepare reports it as 4 bytes of
// firmware.
constexpr std::string_view kHex = ":0400000001020304F2\n:00000001FF\n";
constexpr std::string_view kLink = "corvane://flash?geometry=pellion&layout=L1&revision=r1";

class VexaPrepare : public ::testing::Test {
 protected:
  // Staging shares the production service, so request_count on one server counts every request the
  // command makes, whichever origin it tries.
  void SetUp() override {
    app.emplace<VexaService>(cvn::cloud::Origins{.production = production->origin(),
                                                .staging = production->origin(),
                                                .configurator = "https://configure.test"});
    app.emplace<FlashRun>();
    app.emplace<ConnectionState>();
    app.emplace<SettingsStore>(t.config_dir() / "settings.json", Settings{});
    // The newest revision of L1 is r9, so a "latest" link or latestForConnected resolves to r9.
    production->on("GET", "/firmware/latest/L1", HttpReply::json(R"({"latest":"r9"})"));
    for (std::string r : {"r1", "r9"}) production->on("GET", "/firmware/" + r, HttpReply::text(std::string(kHex)));
    // The layout query answers with the title "note <revisionId>", so each reply's note shows
    // which revision was loaded.
    production->on("POST", "/graphql", [](const sim::HttpRequest& request) {
      std::string revision = base::json::Json::parse(request.body)["variables"]["revisionId"];
      return HttpReply::json(
          base::json::Json{{"data", {{"layout", {{"revision", {{"title", "note " + revision}}}}}}}}.dump());
    });
  }

  // Marks a keyboard as Ready with a handshake naming its layout and running revision; the
  // connection lock is held only until the function returns.
  void connect(std::string layout_id, std::string revision_id) {
    DeviceInfo device;
    device.id = "usb:1";
    device.model = dorn::core::KeyboardModel::Pellion;
    device.pid = 0x1977;
    auto state = app.state<ConnectionState>().inner.lock();
    state->current.status = ConnectionPhase::Ready;
    state->current.device = device;
    state->current.handshake = Handshake{std::move(layout_id), std::move(revision_id), 1};
  }
  // Source is pasted into the arguments as raw JSON text, so cases can pass a bare string, null,
  // an array or duplicate keys exactly as the page would send them.
  framework::Response prepare(std::string_view source) {
    return invoke(app, "flash_prepare_vexa", fmt::format(R"({{"source":{}}})", source)).get();
  }
  std::vector<base::LogEntry> warnings(uint64_t seq) { return testing::entries_since(seq, "corvane::vexa"); }

  std::unique_ptr<sim::FakeService> production = sim::FakeService::start();
  testing::TestApp t;
  framework::App app = t.app();
};

TEST_F(VexaPrepare, SourcesAsTheDispatcherReadsThem) {
  const std::string connect_first = "Connect the keyboard you want to update before checking Vexa.";
  struct Case {
    std::string source;
    bool ok;
    std::string want;  // the revision prepared, or a text the error carries
  } cases[] = {
      {R"("latestForConnected")", false, connect_first},
      {R"({"latestForConnected":null})", false, connect_first},
      {R"({"latestForConnected":1})", false, "source"},
      {R"({"url":"https://configure.test/pellion/layouts/L1/r1"})", true, "r1"},
      {R"({"url":"https://elsewhere.test/pellion/layouts/L1/r1"})", false,
       "That isn't an Vexa layout link. Copy it from configure.test."},
      {R"({"url":5})", false, "source"},
      {fmt::format(R"({{"link":{{"pid":4,"link":"{}","extra":true}}}})", kLink), true, "r1"},
      {fmt::format(R"({{"link":{{"link":"{}"}}}})", kLink), false, "pid"},
      {fmt::format(R"({{"link":{{"pid":70000,"link":"{}"}}}})", kLink), false, "source"},
      {fmt::format(R"({{"link":{{"pid":1,"pid":2,"link":"{}"}}}})", kLink), false, "pid"},
      {R"({"link":{"pid":1,"link":"https://configure.test/x"}})", false, "not a corvane:// link"},
      {R"({"link":{"pid":1,"link":"corvane://flash?geometry=pellion&layout=L1&revision=latest"}})", true, "r9"},
      {fmt::format(R"({{"url":"x","link":{{"pid":1,"link":"{}"}}}})", kLink), false, "source"},
      {R"("url")", false, "source"},
      {R"("bogus")", false, "bogus"},
      {"[]", false, "source"},
  };
  // Each case records the request count and log sequence first, so its own warnings and requests
  // are judged alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const size_t asked = production->request_count();
    auto seq = testing::last_seq();
    auto r = prepare(c.source);
    ASSERT_EQ(r.ok, c.ok) << r.json;
    if (c.ok) {
      auto reply = base::json::Json::parse(r.json);
      EXPECT_EQ(reply["revision_id"], c.want);
      EXPECT_EQ(reply["note"], "note " + c.want);
      // No keyboard is connected in this test, so there is no current revision and the prepared
      // one is never up to date.
      EXPECT_EQ(reply["current_revision_id"], nullptr);
      EXPECT_EQ(reply["up_to_date"], false);
      continue;
    }
    EXPECT_NE(r.json.find(c.want), std::string::npos) << r.json;
    // Errors found while reading source name the command in the reply and log nothing; only a
    // missing keyboard and a link from another site get past that, each logging one warning whose
    // detail is the error text.
    const bool download_failed = c.want == connect_first || c.want.starts_with("That isn't");
    auto entries = warnings(seq);
    ASSERT_EQ(entries.size(), download_failed ? 1u : 0u) << r.json;
    if (download_failed) {
      EXPECT_EQ(entries[0].level, base::LogLevel::Warn);
      EXPECT_EQ(entries[0].message, "Couldn't get the firmware from Vexa");
      EXPECT_EQ(entries[0].detail, c.want);
    } else {
      EXPECT_NE(r.json.find("flash_prepare_vexa"), std::string::npos) << r.json;
    }
    // Every failing case stops before the service is asked.
    EXPECT_EQ(production->request_count(), asked) << "nothing is asked";
  }
}

TEST_F(VexaPrepare, TheConnectedKeyboardsNewestRevisionIsPrepared) {
  // Runs once up to date and once behind: up_to_date is true only when the running revision is r9,
  // and the running revision's note is loaded too.
  for (std::string running : {"r9", "r1"}) {
    SCOPED_TRACE(running);
    connect("L1", running);
    auto r = prepare(R"("latestForConnected")");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, fmt::format(R"({{"firmware":{{"format":"IntelHex","source":{{"Vexa":{{"layout_id":"L1",)"
                                  R"("revision_id":"r9"}}}},"targets":[],"bytes":4,"version":null}},)"
                                  R"("layout_id":"L1","revision_id":"r9","note":"note r9","current_revision_id":"{}",)"
                                  R"("current_note":"note {}","up_to_date":{}}})",
                                  running, running, running == "r9"));
    // The prepared firmware waits in the flash run, which moves to choosing firmware rather than
    // flashing.
    auto f = app.state<FlashRun>().inner.lock();
    ASSERT_TRUE(f->firmware);
    EXPECT_EQ(f->firmware->source, (dorn::core::FirmwareSource{dorn::core::FirmwareSource::Vexa{"L1", "r9"}}));
    EXPECT_TRUE(std::holds_alternative<flash_state::SelectingFirmware>(f->state));
  }
}

// While a flash is running, prepare fails with that text alone, logs no warning, and leaves the
// run's firmware and state untouched.
TEST_F(VexaPrepare, ARunningFlashRefusesTheDownload) {
  app.state<FlashRun>().inner.lock()->state = flash_state::Flashing{DeviceInfo{}, dorn::core::FlashProgress{}};
  auto seq = testing::last_seq();
  auto r = prepare(fmt::format(R"({{"link":{{"pid":1,"link":"{}"}}}})", kLink));
  EXPECT_EQ(r, (framework::Response{false, base::json::Json("A flash is already running.").dump()}));
  EXPECT_TRUE(warnings(seq).empty());
  auto f = app.state<FlashRun>().inner.lock();
  EXPECT_FALSE(f->firmware);
  EXPECT_TRUE(std::holds_alternative<flash_state::Flashing>(f->state));
}

}  // namespace
}  // namespace corvane
