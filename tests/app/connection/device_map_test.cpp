// The device map's updates and the activity-log lines of the device events.
#include <gtest/gtest.h>

#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/shell/setup.h"
#include "framework/testing.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace event = cvn::transport::device_event;

// `model`: the model's number, 255 for none.
DeviceInfo usb_record(std::string id, uint8_t model, std::optional<uint8_t> bootloader = std::nullopt) {
  DeviceInfo d;
  d.id = std::move(id);
  // Only numbers up to 4 become a model; 255, or any larger number, leaves the model unset, which
  // the DisplayNames cases rely on.
  if (model <= 4) d.model = static_cast<dorn::core::KeyboardModel>(model);
  d.kind.bootloader = bootloader;
  // Every record carries the same friendly name, so a test can tell whether the model's name or
  // this one was chosen.
  d.friendly_name = "Own Name";
  return d;
}

// Connected on a known id hands back the record it replaced (first, when second with its serial
// arrives), Disconnected hands back the removed record, and a new or absent id gives nullopt.
TEST(DeviceMap, ApplyReturnsWhatWasReplacedOrRemoved) {
  DeviceMap map;
  const DeviceInfo first = usb_record("usb:2", 3);
  DeviceInfo second = first;
  second.serial = "s";
  EXPECT_EQ(map.apply(event::Disconnected{"usb:2"}), std::nullopt);  // absent: nothing changes
  EXPECT_EQ(map.apply(event::Connected{first}), std::nullopt);
  EXPECT_EQ(map.apply(event::Connected{second}), first);
  EXPECT_EQ(map.apply(event::Connected{usb_record("ble:10", 4)}), std::nullopt);
  EXPECT_EQ(map.apply(event::Connected{usb_record("ble:2", 4)}), std::nullopt);
  // The expected order is by id string, not by arrival (usb:2 came first): "ble:10" precedes
  // "ble:2" because '1' sorts before '2'.
  std::vector<std::string> ids;
  for (const auto& d : map.snapshot()) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ble:10", "ble:2", "usb:2"}));
  // The removal returns the newer record, the one with the serial.
  EXPECT_EQ(map.apply(event::Disconnected{"usb:2"}), second);
  EXPECT_EQ(map.snapshot().size(), 2u);
}

// A known model names the keyboard; with none the friendly name is used, unless a bootloader is
// set, when the expected name is "Keyboard" even though a friendly name exists.
TEST(DeviceMap, DisplayNames) {
  EXPECT_EQ(device_display_name(usb_record("usb:0", 0)), "Skelmir QV");
  EXPECT_EQ(device_display_name(usb_record("usb:0", 4)), "Wireless Pellion");
  EXPECT_EQ(device_display_name(usb_record("usb:0", 255)), "Own Name");
  EXPECT_EQ(device_display_name(usb_record("usb:0", 255, 0)), "Keyboard");
}

TEST(DeviceMap, EventLogLines) {
  DeviceInfo ble = usb_record("ble:0", 4);
  ble.transport = Transport::Ble;
  // Each case gives the record the map held before the event, since a Disconnected event carries
  // only the id; "keyboard leaves" expects "Fennic QV" from that previous record's model 1.
  struct Case {
    std::string name;
    DeviceEvent event;
    std::optional<DeviceInfo> previous;
    std::string target, message;  // empty: no line
  };
  const Case cases[] = {
      {"keyboard arrives", event::Connected{usb_record("usb:3", 3)}, std::nullopt, "corvane::keyboard",
       "Pellion plugged in on USB"},
      {"keyboard arrives again", event::Connected{usb_record("usb:3", 3)}, usb_record("usb:3", 3), "corvane::keyboard",
       "Pellion plugged in on USB"},
      {"bootloader without model", event::Connected{usb_record("usb:4", 255, 0)}, std::nullopt, "corvane::keyboard",
       "Keyboard plugged in, in reset mode and ready to flash"},
      {"keyboard leaves", event::Disconnected{"usb:3"}, usb_record("usb:3", 1), "corvane::keyboard", "Fennic QV unplugged"},
      {"Bluetooth keyboard leaves", event::Disconnected{"ble:0"}, ble, "corvane::bluetooth",
       "Wireless Pellion is gone from Bluetooth"},
      {"unknown id leaves", event::Disconnected{"usb:9"}, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only log entries after this sequence number count, so lines of earlier cases and tests are
    // left out.
    const auto seq = testing::last_seq();
    // A fresh Sightings for each case, so no case sees what another recorded.
    Sightings sightings;
    log_device_event(sightings, c.event, c.previous);
    auto lines = testing::entries_since(seq, "corvane::keyboard");
    auto ble_lines = testing::entries_since(seq, "corvane::bluetooth");
    // Both targets are merged before counting, so a line logged on the wrong target still shows up
    // and fails the target check.
    lines.insert(lines.end(), ble_lines.begin(), ble_lines.end());
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, c.target);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].level, base::LogLevel::Info);
    // The line's device must be the event's id: a Connected event's comes from its device record,
    // a Disconnected event's is the id itself.
    EXPECT_EQ(lines[0].device, std::visit([](const auto& e) {
                if constexpr (requires { e.device; }) return e.device.id;
                else return e.id;
              }, c.event));
  }
}

// An event the interface can no longer receive (the loop has ended) is a warning of the module that
// sent it, and the sender goes on; the tray's live-view request is dropped without a word.
TEST(Events, AnEventThatCannotBeSentIsLoggedByItsModule) {
  testing::TestApp t;
  framework::App app = t.app();
  ASSERT_TRUE(setup(app));
  DeviceInfo keyboard = usb_record("usb:9", 3);
  (void)app.state<DeviceMap>().apply(event::Connected{keyboard});
  // The loop is ended first; the emit below confirms the error text that each failed send is
  // expected to report.
  framework::testing::end_loop(app);
  EXPECT_EQ(app.emit("connection-event", "null").error().text(), "the event loop has ended");

  struct Case {
    std::string event;
    std::function<void()> send;
    std::string target;  // empty: nothing logged
  };
  const Case cases[] = {
      {"connection-event",
       [&] { emit_connection_event(app, cvn::transport::event::Closed{CloseReason{CloseReason::Kind::Requested, {}}}); },
       "corvane_lib::connection"},
      {"device-event", [&] { emit_device_event(app, event::Disconnected{"usb:8"}); }, "corvane_lib::device"},
      {"device-event",
       [&] {
         Battery battery;
         battery.left = 50;
         set_battery(app, "usb:9", battery);
       },
       "corvane_lib::connection"},
      {"flash-state", [&] { send_event(app, "flash-state", nullptr); }, "corvane_lib::flash"},
      {"open-live-view", [&] { send_event(app, "open-live-view", nullptr); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.target);
    const auto seq = testing::last_seq();
    c.send();
    const std::string line = "failed to emit " + c.event + ": the event loop has ended";
    size_t found = 0;
    // The whole activity log is scanned, skipping entries at or before seq; each entry with the
    // expected message must carry the module's target at warning level.
    for (const auto& e : base::ActivityLog::instance().snapshot().entries) {
      if (e.seq <= seq || e.message != line) continue;
      ++found;
      EXPECT_EQ(e.target, c.target);
      EXPECT_EQ(e.level, base::LogLevel::Warn);
    }
    // Exactly one warning per module, and none for the live-view request whose target is empty.
    EXPECT_EQ(found, c.target.empty() ? 0u : 1u);
  }
}

// The framework refuses an event name the page could not listen for.
TEST(Events, EmitRefusesAnInvalidName) {
  testing::TestApp t;
  framework::App app = t.app();
  EXPECT_TRUE(app.emit("device-event", "null"));
  // Slashes, colons, underscores, hyphens and digits are accepted.
  EXPECT_TRUE(app.emit("a/b:c_d-1", "null"));
  // Empty, spaced, quoted and non-ASCII names are refused, and the message quotes the name as a
  // JSON string.
  for (std::string_view name : {"", "two words", "quote\"", "caf\u00e9"})
    EXPECT_EQ(app.emit(name, "null").error().text(),
              "invalid event name " + base::json::dump_compact(std::string(name)) +
                  ": only letters, digits, '-', '/', ':' and '_' are allowed");
}

}  // namespace
}  // namespace corvane
