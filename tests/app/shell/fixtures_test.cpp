// The page's test fixtures are the native side's own JSON: each fixture file is what the native
// writers give for the same values, byte for byte, and the command names the page wraps are the
// native table's. A writer that changes its form fails here before the page's decoders drift.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/battery/battery.h"
#include "app/connection/connection.h"
#include "app/connection/device.h"
#include "app/desktop/appwatch.h"
#include "app/flash/radio.h"
#include "app/shell/commands.h"
#include "app/shell/settings.h"
#include "app/vexa/vexa.h"
#include "cvn/vexa/key_data.h"
#include "cvn/vexa/layout.h"
#include "base/activity_log.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace ev = cvn::transport::event;
using EK = ConnectionError::Kind;
using RK = CloseReason::Kind;
using base::json::Json;

std::string fixture(std::string_view name) {
  std::ifstream in(std::string(CORVANE_FIXTURES) + "/" + std::string(name) + ".json", std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Battery no_battery() { return Battery{}; }

DeviceInfo usb_device() {
  return DeviceInfo{.id = "usb:0", .model = KeyboardModel::Pellion, .kind = {}, .friendly_name = "Pellion",
                    .vid = 12951, .pid = 6505, .serial = "Ab3Xy/7Qz", .port = "3-2", .transport = Transport::Usb,
                    .presence = Presence::Connected, .battery = no_battery(), .bond = std::nullopt};
}

TEST(PageFixtures, DeviceRecords) {
  DeviceInfo ble{.id = "ble:0", .model = KeyboardModel::WirelessPellion, .kind = {}, .friendly_name = "Pellion BT",
                 .vid = 0, .pid = 0, .serial = std::nullopt, .port = std::nullopt, .transport = Transport::Ble,
                 .presence = Presence::Nearby,
                 .battery = Battery{.keyboard = std::nullopt, .left = 15, .right = 16, .left_charging = false,
                                    .right_charging = true, .charge_unstable = false},
                 .bond = "00112233445566778899aabbccddeeff"};
  DeviceInfo bootloader{.id = "usb:1", .model = std::nullopt,
                        .kind = {uint8_t(BootloaderKind::Halfkay)}, .friendly_name = "Halfkay", .vid = 5824,
                        .pid = 1176, .serial = std::nullopt, .port = "1-4.2", .transport = Transport::Usb,
                        .presence = Presence::Connected, .battery = no_battery(), .bond = std::nullopt};
  const std::pair<const char*, DeviceInfo> cases[] = {
      {"device_usb", usb_device()}, {"device_ble", ble}, {"device_bootloader", bootloader}};
  for (const auto& [name, device] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(serialize_device(device).dump(), fixture(name));
  }
  // What list_devices answers is the same record.
  testing::TestApp t;
  auto app = t.app();
  app.emplace<DeviceMap>();
  (void)app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{usb_device()});
  auto reply = testing::invoke(app, "list_devices", "{}").get();
  EXPECT_EQ(reply.json, "[" + fixture("device_usb") + "]");
}

TEST(PageFixtures, ApplicationsAsListAppsAnswers) {
  testing::TestApp t;
  auto app = t.app();
  app.emplace<AppWatch>(
      std::vector<AppInfo>{{.id = "org.example.Viewer", .name = "Viewer",
                            .icon = AppIcon{.name = "viewer", .path = "/usr/share/icons/hicolor/64x64/apps/viewer.png"},
                            .startup_wm_class = "Viewer"},
                           {.id = "xterm", .name = "xterm", .icon = std::nullopt, .startup_wm_class = std::nullopt}},
      Tracking{TrackingUnavailable{"none"}});
  EXPECT_EQ(testing::invoke(app, "list_apps", "{}").get().json, fixture("app_list"));
}

TEST(PageFixtures, SettingsAsGetSettingsAnswers) {
  testing::TestApp t;
  auto app = t.app();
  Settings s;
  s.pinned = PinKey{6505, "Ab3Xy", std::nullopt};
  s.key_type_colors = true;
  s.theme = Theme::Dark;
  s.smart_layers.links.push_back(SmartLayerLink{2, "org.example.Editor", "Editor"});
  app.emplace<SettingsStore>(t.config_dir() / "settings.json", s);
  EXPECT_EQ(settings_compact(s), fixture("settings"));
  auto reply = testing::invoke(app, "get_settings", "{}").get();
  EXPECT_EQ(reply.json, fixture("settings"));
}

TEST(PageFixtures, VexaReplies) {
  cvn::vexa::KeyData full{.code = "KC_A", .label = "A", .glyph = "a", .tag = "letter", .description = "The letter A",
                          .key_category_id = 2,
                          .os = cvn::vexa::OsLabels{.on_linux = cvn::vexa::Labels{"A", std::nullopt},
                                                    .on_osx = std::nullopt, .on_win = std::nullopt,
                                                    .on_others = std::nullopt},
                          .params = cvn::vexa::Params{"1", 8}, .deleted = false, .modifiable = true, .tap = true,
                          .hold = true, .double_tap = false, .tap_hold = true};
  cvn::vexa::KeyData bare;
  bare.code = "KC_NO";
  KeyDataDocument document{{{full, bare}, {cvn::vexa::Category{2, "letters", "Letters"}}}};
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(document)), fixture("key_data_document"));
  NewerRevision newer{"Ab3Xy", "r9", "My layout", std::nullopt};
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(newer)), fixture("newer_revision"));
}

// The layout view's fixtures: a small layout and its key data, each as the native readers take it
// and the writers give it back.
TEST(PageFixtures, LayoutAndItsKeyData) {
  auto layout = cvn::vexa::parse_layout(fixture("layout_sample"));
  ASSERT_TRUE(layout.has_value()) << layout.error().text();
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(*layout)), fixture("layout_sample"));
  auto keys = cvn::vexa::read_key_data(fixture("key_data_layout"));
  ASSERT_TRUE(keys.has_value()) << keys.error().text();
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(keys->document)), fixture("key_data_layout"));
}

TEST(PageFixtures, RadioOffer) {
  const corvane::RadioOffer offer{"ble:0", "2.1.0", "Fixes pairing.", true};
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(offer)), fixture("radio_offer"));
}

TEST(PageFixtures, LogEntry) {
  base::LogEntry e{.target = "corvane::keyboard", .message = "Pellion connected", .detail = std::nullopt,
                   .device = "usb:0", .seq = 7, .at_ms = 1765700000123, .level = base::LogLevel::Info};
  EXPECT_EQ(base::log_entry_json(e).dump(), fixture("log_entry"));
}

TEST(PageFixtures, ConnectionStatusAndEvents) {
  ConnectionStatus ready{.error = std::nullopt, .device = usb_device(), .handshake = Handshake{"Ab3Xy", "7Qz", 4},
                         .layer = 0, .status = ConnectionPhase::Ready, .trrs = true};
  EXPECT_EQ(base::json::to_json(ready).dump(), fixture("connection_ready"));
  ConnectionStatus failed{.error = ConnectionError{EK::Transport, "HID write failed"}};
  EXPECT_EQ(base::json::to_json(failed).dump(), fixture("connection_failed"));

  Battery halves{.keyboard = std::nullopt, .left = 80, .right = 79, .left_charging = false, .right_charging = false,
                 .charge_unstable = false};
  const std::vector<ConnectionEvent> events{
      Handshake{"Ab3Xy", "7Qz", std::nullopt},
      ev::ProtocolVersion{4},
      ev::LayerChanged{2},
      ev::Key{300, true},
      ev::SmartLayerToggle{},
      ev::SmartLayerTrigger{},
      ev::PairingFailed{},
      ev::Telemetry{std::nullopt, halves},
      ev::RadioInfo{cvn::transport::LeftRadio{true, "1.2.0", {1, 2, 255, 0, 0, 0, 0, 9}}, std::nullopt},
      ev::FreezeRecord{true, 3},
      ev::Closed{CloseReason{RK::Requested, std::nullopt}},
      ev::Closed{CloseReason{RK::DeviceLost, std::nullopt}},
      ev::Closed{CloseReason{RK::Failed, ConnectionError{EK::PractiqUnavailable, {}}}},
      ev::Closed{CloseReason{RK::Failed, ConnectionError{EK::AccessDenied, "no permission on /dev/hidraw3"}}},
  };
  std::string lines = "[";
  for (const auto& e : events) lines += "\n" + base::json::to_json(e).dump() + ",";
  lines.back() = '\n';
  lines += "]";
  EXPECT_EQ(lines, fixture("connection_events"));
}

TEST(PageFixtures, RecorderStatusAsBatteryStopAnswers) {
  testing::TestApp t;
  auto app = t.app();
  app.emplace<Recorder>();
  RecorderStatus status;
  status.session = Session{.id = "19c0a5e3f2a", .transport = SessionTransport::Ble, .deviceName = "Wireless Pellion",
                           .startedAt = 1765700000042, .endedAt = 1765700420042, .sampleCount = 420,
                           .note = std::nullopt, .lastLeftSoc = 79, .lastRightSoc = std::nullopt,
                           .firstLeftSoc = 81, .firstRightSoc = std::nullopt};
  status.error = "Keyboard disconnected";
  EXPECT_EQ(base::json::to_text(status), fixture("recorder_status"));
  {
    auto r = app.state<Recorder>().inner.lock();
    r->session = status.session;
    r->error = status.error;
  }
  auto reply = testing::invoke(app, "battery_stop", "{}").get();
  EXPECT_EQ(reply.json, fixture("recorder_status"));
}

TEST(PageFixtures, TheCommandNamesThePageWraps) {
  std::vector<std::string> native;
  for (const auto& row : command_rows())
    if (!row.name.starts_with("plugin:")) native.emplace_back(row.name);
  std::ranges::sort(native);
  std::vector<std::string> page;
  for (const auto& name : Json::parse(fixture("command_names"))) page.push_back(name.get<std::string>());
  EXPECT_EQ(page.size(), 60u);
  EXPECT_EQ(native, page);
}

}  // namespace
}  // namespace corvane
