// The page's test fixtures are the native side's own JSON: each fixture file is what the native
// writers give for the same values, byte for byte, and the command names the page wraps are the
// native table's. A writer that changes its form fails here before the page's decoders drift.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/battery/battery.h"
#include "app/battery/battery_analysis.h"
#include "app/battery/heatmap.h"
#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/desktop/appwatch.h"
#include "app/desktop/startup.h"
#include "app/desktop/program_update.h"
#include "app/diagnostics/freeze.h"
#include "app/flash/flash_types.h"
#include "app/flash/radio.h"
#include "app/shell/commands.h"
#include "app/common/settings.h"
#include "app/vexa/vexa.h"
#include "cvn/cloud/key_data.h"
#include "cvn/cloud/layout.h"
#include "base/activity_log.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace ev = cvn::transport::event;
using EK = ConnectionError::Kind;
using RK = CloseReason::Kind;
using base::json::Json;

// Builds the path of a checked-in fixture from the CORVANE_FIXTURES directory and the bare name,
// so "device_usb" becomes that directory's device_usb.json.
std::filesystem::path fixture_path(std::string_view name) {
  return std::filesystem::path(CORVANE_FIXTURES) / (std::string(name) + ".json");
}

// Reads the whole file in binary mode, so no line-ending translation alters the bytes that are
// compared. A file that cannot be opened fails the test here but reading still goes on, so the
// later comparison against the writer's text fails as well.
std::string fixture(std::string_view name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  // Trailing newlines are stripped because expect_fixture writes one after the text and writers
  // give none; "abc\n\n" compares as "abc". Only '\n' is stripped, so a '\r' left at the end still
  // makes the comparison fail.
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The writer's text must be the checked-in file's. With CORVANE_WRITE_FIXTURES=1 in the environment
// the file is written instead, for a writer whose form changed on purpose; the page's tests then
// show what that change means for its decoders.
void expect_fixture(std::string_view name, const std::string& written) {
  // Only the exact value "1" turns on rewriting; an unset variable, "0" or "true" all compare.
  const char* rewrite = std::getenv("CORVANE_WRITE_FIXTURES");
  if (rewrite != nullptr && std::string_view(rewrite) == "1") {
    // The file is truncated and written in binary, so the new text replaces the old one entirely
    // and the added "\n" stays a single byte.
    std::ofstream out(fixture_path(name), std::ios::binary | std::ios::trunc);
    out << written << "\n";
    // Returning here skips the comparison, so a rewriting run passes as long as the file could be
    // written.
    EXPECT_TRUE(out.good()) << name;
    return;
  }
  // Comparison mode: the writer's text must equal the checked-in file byte for byte, apart from
  // the trailing newlines fixture() drops.
  EXPECT_EQ(written, fixture(name)) << name << ": the writer's form differs from " << fixture_path(name).string();
}

// A default Battery, for records that carry no battery reading.
Battery no_battery() { return Battery{}; }

// The USB record that several fixtures embed (device_usb, list_devices, connection_ready, the
// flash snapshots, device_events). A change in its serialized form therefore shows up in each of
// those files.
DeviceInfo usb_device() {
  return DeviceInfo{.id = "usb:0", .model = dorn::core::KeyboardModel::Pellion, .kind = {}, .friendly_name = "Pellion",
                    .vid = 12951, .pid = 6505, .serial = "Ab3Xy/7Qz", .port = "3-2", .transport = Transport::Usb,
                    .presence = Presence::Connected, .battery = no_battery(), .bond = std::nullopt};
}

TEST(PageFixtures, DeviceRecords) {
  // A Bluetooth record that is only nearby, with zero vid and pid, no serial or port, a bond, and
  // per-half battery levels without a keyboard level, so the absent and present variants of those
  // fields are all written.
  DeviceInfo ble{.id = "ble:0", .model = dorn::core::KeyboardModel::WirelessPellion, .kind = {}, .friendly_name = "Pellion BT",
                 .vid = 0, .pid = 0, .serial = std::nullopt, .port = std::nullopt, .transport = Transport::Ble,
                 .presence = Presence::Nearby,
                 .battery = Battery{.keyboard = std::nullopt, .left = 15, .right = 16, .left_charging = false,
                                    .right_charging = true, .charge_unstable = false},
                 .bond = "00112233445566778899aabbccddeeff"};
  // A bootloader with no keyboard model, whose kind holds the bootloader kind as a byte.
  DeviceInfo bootloader{.id = "usb:1", .model = std::nullopt,
                        .kind = {uint8_t(dorn::core::BootloaderKind::Halfkay)}, .friendly_name = "Halfkay", .vid = 5824,
                        .pid = 1176, .serial = std::nullopt, .port = "1-4.2", .transport = Transport::Usb,
                        .presence = Presence::Connected, .battery = no_battery(), .bond = std::nullopt};
  // Each case's name doubles as its fixture file's name.
  const std::pair<const char*, DeviceInfo> cases[] = {
      {"device_usb", usb_device()}, {"device_ble", ble}, {"device_bootloader", bootloader}};
  for (const auto& [name, device] : cases) {
    // SCOPED_TRACE tags any failure with the case being checked, since all three share one loop.
    SCOPED_TRACE(name);
    expect_fixture(name, serialize_device(device).dump());
  }
  // What list_devices answers is the same record.
  testing::TestApp t;
  // The same USB record, added to a DeviceMap through a Connected event, must come back from
  // list_devices unchanged.
  auto app = t.app();
  app.emplace<DeviceMap>();
  (void)app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{usb_device()});
  auto reply = testing::invoke(app, "list_devices", "{}").get();
  // The reply is a JSON array holding exactly the device_usb text, with no whitespace around it.
  EXPECT_EQ(reply.json, "[" + fixture("device_usb") + "]");
}

TEST(PageFixtures, ApplicationsAsListAppsAnswers) {
  testing::TestApp t;
  auto app = t.app();
  // One application has an icon and a window class and the other has neither, so both the present
  // and the omitted forms of those fields are fixed in app_list.
  app.emplace<AppWatch>(
      std::vector<AppInfo>{{.id = "org.example.Viewer", .name = "Viewer",
                            .icon = AppIcon{.name = "viewer", .path = "/usr/share/icons/hicolor/64x64/apps/viewer.png"},
                            .startup_wm_class = "Viewer"},
                           {.id = "xterm", .name = "xterm", .icon = std::nullopt, .startup_wm_class = std::nullopt}},
      Tracking{TrackingUnavailable{"none"}});
  expect_fixture("app_list", testing::invoke(app, "list_apps", "{}").get().json);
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
  // settings_compact and the get_settings reply must both equal the one settings file. In rewrite
  // mode both calls write it, and the reply written second is what remains.
  expect_fixture("settings", settings_compact(s));
  auto reply = testing::invoke(app, "get_settings", "{}").get();
  expect_fixture("settings", reply.json);
}

TEST(PageFixtures, VexaReplies) {
  // Every KeyData field is set, so each field's written form is fixed.
  cvn::cloud::KeyData full{.code = "KC_A", .label = "A", .glyph = "a", .tag = "letter", .description = "The letter A",
                          .key_category_id = 2,
                          .os = cvn::cloud::OsLabels{.on_linux = cvn::cloud::Labels{"A", std::nullopt},
                                                    .on_osx = std::nullopt, .on_win = std::nullopt,
                                                    .on_others = std::nullopt},
                          .params = cvn::cloud::Params{"1", 8}, .deleted = false, .modifiable = true, .tap = true,
                          .hold = true, .double_tap = false, .tap_hold = true};
  // Only the code is set, so the fixture shows how a KeyData with default fields is written.
  cvn::cloud::KeyData bare;
  bare.code = "KC_NO";
  // A document holding the two keys and one category whose id 2 matches full's key_category_id.
  KeyDataDocument document{{{full, bare}, {cvn::cloud::Category{2, "letters", "Letters"}}}};
  expect_fixture("key_data_document", base::json::dump_compact(base::json::to_json(document)));
  // The last field is left empty, so the fixture shows how its absence is written.
  NewerRevision newer{"Ab3Xy", "r9", "My layout", std::nullopt};
  expect_fixture("newer_revision", base::json::dump_compact(base::json::to_json(newer)));
}

// The layout view's fixtures: a small layout and its key data, each as the native readers take it
// and the writers give it back.
TEST(PageFixtures, LayoutAndItsKeyData) {
  // This is a round trip with no rewrite path. The fixture is parsed, written back compactly, and
  // must equal its own text, so the file has to be in the writer's compact form already.
  // CORVANE_WRITE_FIXTURES does not touch it.
  auto layout = cvn::cloud::parse_layout(fixture("layout_sample"));
  // ASSERT stops the test before the empty result is dereferenced, and reports the reader's error
  // text.
  ASSERT_TRUE(layout.has_value()) << layout.error().text();
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(*layout)), fixture("layout_sample"));
  // The same round trip for the key data: read, take the document, write it back, and compare.
  auto keys = cvn::cloud::read_key_data(fixture("key_data_layout"));
  ASSERT_TRUE(keys.has_value()) << keys.error().text();
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(keys->document)), fixture("key_data_layout"));
}

TEST(PageFixtures, RadioOffer) {
  const corvane::RadioOffer offer{"ble:0", "2.1.0", "Fixes pairing.", true};
  expect_fixture("radio_offer", base::json::dump_compact(base::json::to_json(offer)));
}

TEST(PageFixtures, LogEntry) {
  // Fixed seq and at_ms values keep the written entry the same from run to run.
  base::LogEntry e{.target = "corvane::keyboard", .message = "Pellion connected", .detail = std::nullopt,
                   .device = "usb:0", .seq = 7, .at_ms = 1765700000123, .level = base::LogLevel::Info};
  expect_fixture("log_entry", base::log_entry_json(e).dump());
}

TEST(PageFixtures, ConnectionStatusAndEvents) {
  ConnectionStatus ready{.error = std::nullopt, .device = usb_device(), .handshake = Handshake{"Ab3Xy", "7Qz", 4},
                         .layer = 0, .status = ConnectionPhase::Ready, .trrs = true};
  expect_fixture("connection_ready", base::json::to_json(ready).dump());
  // Only the error is set, so every other field is written in its default form.
  ConnectionStatus failed{.error = ConnectionError{EK::Transport, "HID write failed"}};
  expect_fixture("connection_failed", base::json::to_json(failed).dump());

  Battery halves{.keyboard = std::nullopt, .left = 80, .right = 79, .left_charging = false, .right_charging = false,
                 .charge_unstable = false};
  // One value of each event kind. Closed appears four times to cover a reason with no error, a
  // different reason with no error, an error with empty text, and an error with text.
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
  // The array is built one event per line. Each element is preceded by "\n" and followed by ",",
  // the last comma is then turned into "\n", and the "]" is added. Two events a and b give
  // "[\na,\nb\n]". This relies on the list not being empty, otherwise the "[" itself would be
  // overwritten.
  std::string lines = "[";
  for (const auto& e : events) lines += "\n" + base::json::to_json(e).dump() + ",";
  lines.back() = '\n';
  lines += "]";
  expect_fixture("connection_events", lines);
}

TEST(PageFixtures, RecorderStatusAsBatteryStopAnswers) {
  testing::TestApp t;
  auto app = t.app();
  app.emplace<Recorder>();
  // recording is left at its default, and the test sets the session and the error.
  RecorderStatus status;
  status.session = Session{.id = "19c0a5e3f2a", .transport = SessionTransport::Ble, .deviceName = "Wireless Pellion",
                           .startedAt = 1765700000042, .endedAt = 1765700420042, .sampleCount = 420,
                           .note = std::nullopt, .lastLeftSoc = 79, .lastRightSoc = std::nullopt,
                           .firstLeftSoc = 81, .firstRightSoc = std::nullopt};
  status.error = "Keyboard disconnected";
  expect_fixture("recorder_status", base::json::to_text(status));
  {
    auto r = app.state<Recorder>().inner.lock();
    r->session = status.session;
    r->error = status.error;
  }
  auto reply = testing::invoke(app, "battery_stop", "{}").get();
  // battery_stop must answer with the same text that to_text gave for the status above.
  expect_fixture("recorder_status", reply.json);
}

// Builds a sample with fixed left-half readings except time, charge and current. The right half
// has only a source and no charge. combinedSoc copies the left charge.
Sample battery_sample(uint64_t t, uint8_t left_soc, int16_t left_ma, std::vector<std::string> errors) {
  Sample s;
  s.t = t;
  s.left = {.soc = left_soc, .voltage_mv = 3987, .current_ma = left_ma, .temp_cdeg = 2650, .tte_min = 1200,
            .ttf_min = std::nullopt, .chg_status = 0, .chg_error = 0, .chg_sensor = 1, .charging = false,
            .vbus = false, .source = dorn::hid_proto::LinkSource::from_byte(1)};
  s.right = {.soc = std::nullopt, .source = dorn::hid_proto::LinkSource::from_byte(2)};
  s.usb = cvn::transport::ChargePolicy{.charge_state = "battery", .charge_limit_ma = 500, .charge_current_ma = 0};
  s.combinedSoc = left_soc;
  s.errors = std::move(errors);  // an empty list is left out of the text
  return s;
}

// A session that is still open (no endedAt) and carries a note, so both of those forms are
// written.
Session wireless_session() {
  return Session{.id = "19c0a5e3f2a", .transport = SessionTransport::Ble, .deviceName = "Wireless Pellion",
                 .startedAt = 1765700000042, .endedAt = std::nullopt, .sampleCount = 2, .note = "desk, lights off",
                 .lastLeftSoc = 80, .lastRightSoc = std::nullopt, .firstLeftSoc = 81, .firstRightSoc = std::nullopt};
}

TEST(PageFixtures, BatteryRecords) {
  expect_fixture("session", base::json::to_text(wireless_session()));
  // The two samples lie 60000 ms apart. Only the second carries an error, so both the omitted and
  // the present error list appear.
  const std::vector<Sample> samples{battery_sample(1765700000042, 81, -12, {}),
                                    battery_sample(1765700060042, 80, -11, {"right: no answer"})};
  // The per-half analysis of those samples feeds the listing's stats, so session_list depends on
  // analyze_halves as well as on the writers.
  const auto halves = analyze_halves(samples);
  const std::vector<SessionListEntry> listing{
      {wireless_session(), SessionStats{"19c0a5e3f2a", 60, halves.left, halves.right}}};
  expect_fixture("session_list", base::json::to_text(listing));
  // The live event carries the last sample only.
  expect_fixture("battery_sample", base::json::to_text(BatterySampleEvent{"19c0a5e3f2a", samples.back()}));
  RecorderStatus running{.session = wireless_session(), .recording = true, .error = std::nullopt};
  expect_fixture("recorder_live", base::json::to_text(RecorderLive{running, samples}));
  expect_fixture("session_detail", base::json::to_text(SessionDetail{wireless_session(), samples}));
}

TEST(PageFixtures, HeatmapAsGetHeatmapAnswers) {
  testing::TestApp t;
  auto app = t.app();
  app.emplace<HeatmapStore>(t.config_dir());
  const std::string record = R"({"enabled":true,"heatmap":{"layers":[[3,0,12],[0,1,0]]}})";
  // The heatmap is stored through put_heatmap and then read back, so the fixture is what
  // get_heatmap gives after a round trip through the store.
  auto put = testing::invoke(app, "put_heatmap", R"({"layoutId":"Ab3Xy","revisionId":"7Qz","record":)" + record + "}");
  // The put must succeed, otherwise the get below would not be reading this record.
  ASSERT_TRUE(put.get().ok);
  expect_fixture("heatmap_record",
                 testing::invoke(app, "get_heatmap", R"({"layoutId":"Ab3Xy","revisionId":"7Qz"})").get().json);
}

TEST(PageFixtures, FlashRecords) {
  const dorn::core::FirmwareDescriptor file{.format = dorn::core::FirmwareFormat::DfuBinary,
                                .source = {dorn::core::FirmwareSource::File{"pellion.bin"}},
                                .targets = {{"firmware", 65536}}, .bytes = 65536, .version = std::nullopt};
  const dorn::core::FlashProgress writing{dorn::core::FlashPhase::Writing, 4096, 65536};
  const FlashSnapshot flashing{flash_state::Flashing{usb_device(), writing}, file, 3};
  expect_fixture("flash_flashing", base::json::to_text(flashing));
  expect_fixture("flash_progress", base::json::to_text(writing));

  const dorn::core::FirmwareDescriptor bundle{.format = dorn::core::FirmwareFormat::Bundle,
                                  .source = {dorn::core::FirmwareSource::Radio{"2.1.0"}},
                                  .targets = {{"stm32", 40960}, {"nrf-left", 180224}, {"nrf-right", 180224}},
                                  .bytes = 401408, .version = "2.1.0"};
  using PK = UpdatePhaseKind;
  // The run covers the step statuses Done, Failed and Skipped, a done chip and a failed one, a
  // wait note, and two reverts, one with an empty detail and one with text.
  UpdateRun run{
      .plan = UpdatePlan::BluetoothBundle,
      .steps = {{{PK::Connecting, std::nullopt}, StepStatus::Done},
                {{PK::Writing, dorn::core::Half::Left}, StepStatus::Done},
                {{PK::Restarting, dorn::core::Half::Right}, StepStatus::Failed},
                {{PK::Confirming, std::nullopt}, StepStatus::Skipped}},
      .chips = {{{ChipKind::Stm32, std::nullopt}, TransferStatus::Done, {dorn::core::FlashPhase::Complete, 40960, 40960}},
                {{ChipKind::Nrf, dorn::core::Half::Right}, TransferStatus::Failed, {dorn::core::FlashPhase::Writing, 8192, 180224}}},
      .wait = WaitNote{{UpdateWaitKind::Connecting, dorn::core::Half::Right}, "Waiting for the right half"},
      .reverts = {{dorn::core::Half::Left, {RevertStep::Kind::Restarting, {}}},
                  {dorn::core::Half::Right, {RevertStep::Kind::Failed, "no answer"}}},
      .force = false,
      .outcome = std::nullopt};
  // A failure naming the right half, with its message.
  const UpdateFailure failure{{UpdateFailureKind::Kind::NotReverted, {dorn::core::Half::Right}}, dorn::core::Half::Right,
                              "The right half did not go back to its earlier firmware."};
  const FlashSnapshot failed{flash_state::UpdateFailed{run, failure}, bundle, 9};
  expect_fixture("flash_update_failed", base::json::to_text(failed));

  // Cancelled while the bridge was awaited: the run's first step still current.
  const UpdateRun waiting{.plan = UpdatePlan::CableBundle,
                          .steps = {{{PK::Connecting, std::nullopt}, StepStatus::Current}},
                          .chips = {}, .wait = std::nullopt, .reverts = {}, .force = false, .outcome = std::nullopt};
  const UpdateFailure cancelled{{UpdateFailureKind::Kind::Cancelled, {}}, std::nullopt, "The update was cancelled."};
  expect_fixture("flash_update_cancelled",
                 base::json::to_text(FlashSnapshot{flash_state::UpdateFailed{waiting, cancelled}, bundle, 10}));
}

// The flash view's records: the prepare replies and the states around the reset wait, as the
// native writers give them.
TEST(PageFixtures, FlashPrepareRepliesAndWaits) {
  // The file name contains a space and a percent sign, which the written source must carry
  // unchanged.
  const dorn::core::FirmwareDescriptor hex{.format = dorn::core::FirmwareFormat::IntelHex,
                               .source = {dorn::core::FirmwareSource::File{"skelmir qv 100%.hex"}},
                               .targets = {}, .bytes = 30720, .version = std::nullopt};
  expect_fixture("firmware_file", base::json::to_text(hex));
  const dorn::core::FirmwareDescriptor cloud{.format = dorn::core::FirmwareFormat::DfuBinary,
                                 .source = {dorn::core::FirmwareSource::Vexa{"Ab3Xy", "r9"}},
                                 .targets = {{"firmware", 65536}}, .bytes = 65536, .version = std::nullopt};
  // The sixth field is left empty and the last is false, so the fixture shows both.
  const VexaPrepareReply vexa{cloud, "Ab3Xy", "r9", "Home row mods", "r8", std::nullopt, false};
  expect_fixture("vexa_prepare_reply", base::json::to_text(vexa));
  const dorn::core::FirmwareDescriptor bundle{.format = dorn::core::FirmwareFormat::Bundle,
                                  .source = {dorn::core::FirmwareSource::Radio{"2.1.0"}},
                                  .targets = {{"stm32", 40960}, {"nrf-left", 180224}, {"nrf-right", 180224}},
                                  .bytes = 401408, .version = "2.1.0"};
  expect_fixture("radio_prepare_reply", base::json::to_text(RadioPrepareReply{bundle, "2.1.0", "Steadier pairing."}));

  const FlashSnapshot waiting{flash_state::WaitingForBootloader{usb_device()}, cloud, 4};
  expect_fixture("flash_waiting", base::json::to_text(waiting));
  using PK = UpdatePhaseKind;
  UpdateRun run{.plan = UpdatePlan::CableBundle,
                .steps = {{{PK::Connecting, std::nullopt}, StepStatus::Current},
                          {{PK::Writing, dorn::core::Half::Left}, StepStatus::Pending}},
                .chips = {},
                .wait = WaitNote{{UpdateWaitKind::Bootloader, std::nullopt}, "Waiting for keyboard in bootloader mode..."},
                .reverts = {},
                .force = false,
                .outcome = std::nullopt};
  // A copy of the USB record with only the model changed, so flash_updating differs from
  // device_usb in that field alone.
  DeviceInfo wireless = usb_device();
  wireless.model = dorn::core::KeyboardModel::WirelessPellion;
  expect_fixture("flash_updating", base::json::to_text(FlashSnapshot{flash_state::Updating{wireless, run}, bundle, 5}));
}

TEST(PageFixtures, NoticesAndSmallRecords) {
  expect_fixture("freeze_notice", base::json::to_text(FreezeNotice{"ble:0", 3}));
  expect_fixture("startup_state", base::json::to_text(StartupState{.at_login = true, .minimized = false, .tray = true}));
  // A pin with pid 0 and a bond, the form that identifies a Bluetooth keyboard in settings.
  expect_fixture("pin_key_bond", base::json::to_json(PinKey{0, "Ab3Xy", "00112233445566778899aabbccddeeff"}).dump());
  expect_fixture("update_info", base::json::to_text(UpdateInfo{"2.2.0", "2.1.1", "## Fixes\n\n- Pairing."}));
  expect_fixture("download_progress", base::json::to_text(DownloadProgress{1048576, std::nullopt}));
}

TEST(PageFixtures, DeviceEvents) {
  DeviceInfo charging = usb_device();
  charging.model = dorn::core::KeyboardModel::WirelessPellion;
  // A charging battery with charge_unstable set, which no other fixture sets.
  charging.battery = Battery{.keyboard = std::nullopt, .left = 64, .right = 66, .left_charging = true,
                             .right_charging = false, .charge_unstable = true};
  const std::vector<DeviceEvent> events{cvn::transport::device_event::Connected{charging},
                                        cvn::transport::device_event::Disconnected{"usb:0"}};
  // Built the same way as connection_events: one event per line with the final comma turned into a
  // newline.
  std::string lines = "[";
  for (const auto& e : events) lines += "\n" + base::json::to_json(e).dump() + ",";
  lines.back() = '\n';
  lines += "]";
  expect_fixture("device_events", lines);
}

// What the page sends to remove the pin (its own tests send the same file) unpins.
TEST(PageFixtures, TheUnpinThePageSends) {
  testing::TestApp t;
  auto app = t.app();
  Settings pinned;
  pinned.pinned = PinKey{0, "Ab3Xy", "00112233445566778899aabbccddeeff"};
  app.emplace<SettingsStore>(t.config_dir() / "settings.json", pinned);
  // The fixture is sent as the arguments and not compared, so the page's own file must unpin
  // against the native handler.
  auto reply = testing::invoke(app, "set_pinned", fixture("unpin_args")).get();
  ASSERT_TRUE(reply.ok) << reply.json;
  // The reply shows the pin as JSON null, and the store is checked separately to confirm the pin
  // is really gone.
  EXPECT_EQ(Json::parse(reply.json)["pinned"], Json(nullptr));
  EXPECT_FALSE(app.state<SettingsStore>().pinned().has_value());
}

TEST(PageFixtures, TheCommandNamesThePageWraps) {
  std::vector<std::string> native;
  // Rows whose names start with "plugin:" are not the page's commands and are left out.
  for (const auto& row : command_rows())
    if (!row.name.starts_with("plugin:")) native.emplace_back(row.name);
  // Only the native list is sorted, so the command_names file must already be in sorted order.
  std::ranges::sort(native);
  std::vector<std::string> page;
  for (const auto& name : Json::parse(fixture("command_names"))) page.push_back(name.get<std::string>());
  // The fixed count means a command added on both sides still fails here until this number is
  // raised.
  EXPECT_EQ(page.size(), 60u);
  EXPECT_EQ(native, page);
}

}  // namespace
}  // namespace corvane
