// What the interface receives about devices and the live connection, byte for byte, and the pure
// rules of the device map and the pinned keyboard.
#include <gtest/gtest.h>

#include "app/connection/connection.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace ev = cvn::transport::event;
namespace dev = cvn::transport::device_event;
using EK = ConnectionError::Kind;
using RK = CloseReason::Kind;

// Builds the fixture record that kDevice spells out: the fixed vid 0x2E8B and pid 0x1001 serialize
// as the decimals 11915 and 4097, and serial, port and bond stay unset so they come out as null.
DeviceInfo record(std::string id, std::optional<dorn::core::KeyboardModel> model, Transport transport = Transport::Usb) {
  DeviceInfo d;
  d.id = std::move(id);
  d.model = model;
  d.friendly_name = "Own Name";
  d.vid = 0x2E8B;
  d.pid = 0x1001;
  d.transport = transport;
  return d;
}

// Expected compact JSON of record("usb:0", Pellion). Presence and kind are never set by record, so
// "Connected" and "Keyboard" are what the default fields serialize to. Every battery field is null
// except charge_unstable, which is false.
constexpr std::string_view kDevice =
    R"({"id":"usb:0","model":"Pellion","kind":"Keyboard","friendly_name":"Own Name","vid":11915,"pid":4097,)"
    R"("serial":null,"port":null,"transport":"Usb","presence":"Connected","battery":{"keyboard":null,"left":null,)"
    R"("right":null,"left_charging":null,"right_charging":null,"charge_unstable":false},"bond":null})";

// Converts to JSON and dumps it with no whitespace, so each expected string must match key order
// and spacing exactly.
std::string json(const auto& value) { return base::json::dump_compact(base::json::to_json(value)); }

// Event variants with no payload serialize as a bare string. Every other variant becomes an object
// with a single key, the variant name. Optional fields are written as null rather than left out,
// as the second Handshake and the RadioInfo cases show.
TEST(ConnectionPayloads, EveryEventForm) {
  const DeviceInfo d = record("usb:0", dorn::core::KeyboardModel::Pellion);
  const std::string device(kDevice);
  ev::Telemetry telemetry;
  telemetry.battery.left = 80;
  telemetry.battery.left_charging = true;
  telemetry.trrs = false;
  // The 255 byte checks that hash bytes come out as unsigned numbers. Both radios share this
  // array, but the left one writes it under "hash" and the right one under "tag". The left radio
  // also writes "confirmed" last, although the constructor takes it first.
  std::array<uint8_t, 8> hash{1, 2, 3, 4, 5, 6, 7, 255};
  const std::pair<ConnectionEvent, std::string> cases[] = {
      {ev::Opened{d}, R"({"Opened":)" + device + "}"},
      {ev::Moved{d}, R"({"Moved":)" + device + "}"},
      {Handshake{"xR9", "a1", 5}, R"({"Handshake":{"layout_id":"xR9","revision_id":"a1","protocol_version":5}})"},
      {Handshake{"xR9", "a1", std::nullopt},
       R"({"Handshake":{"layout_id":"xR9","revision_id":"a1","protocol_version":null}})"},
      {ev::ProtocolVersion{6}, R"({"ProtocolVersion":6})"},
      {ev::LayerChanged{2}, R"({"LayerChanged":2})"},
      {ev::Key{12, true}, R"({"Key":{"index":12,"pressed":true}})"},
      {ev::SmartLayerToggle{}, R"("SmartLayerToggle")"},
      {ev::SmartLayerTrigger{}, R"("SmartLayerTrigger")"},
      {ev::PairingFailed{}, R"("PairingFailed")"},
      {telemetry, R"({"Telemetry":{"battery":{"keyboard":null,"left":80,"right":null,"left_charging":true,)"
                  R"("right_charging":null,"charge_unstable":false},"trrs":false}})"},
      {ev::RadioInfo{}, R"({"RadioInfo":{"left":null,"right":null}})"},
      {ev::RadioInfo{cvn::transport::LeftRadio{true, "2.1.0", hash}, cvn::transport::RightRadio{false, hash}},
       R"({"RadioInfo":{"left":{"version":"2.1.0","hash":[1,2,3,4,5,6,7,255],"confirmed":true},)"
       R"("right":{"tag":[1,2,3,4,5,6,7,255],"confirmed":false}}})"},
      {ev::FreezeRecord{true, 3}, R"({"FreezeRecord":{"unread":true,"freezes":3}})"},
      {ev::Closed{CloseReason{RK::Requested, std::nullopt}}, R"({"Closed":{"reason":"Requested"}})"},
      {ev::Closed{CloseReason{RK::DeviceLost, std::nullopt}}, R"({"Closed":{"reason":"DeviceLost"}})"},
      {ev::Closed{CloseReason{RK::Failed, ConnectionError{EK::Transport, "HID error: gone"}}},
       R"({"Closed":{"reason":{"Failed":{"Transport":"HID error: gone"}}}})"},
  };
  // Each event is checked on its own, so one mismatch reports that pair without stopping the rest.
  for (const auto& [event, expected] : cases) EXPECT_EQ(json(event), expected);
}

// Checks three things for each error kind: its JSON form, the sentence live_error_text gives the
// user, and how it looks nested inside a Failed close reason. Kinds without detail text serialize
// as bare strings. AccessDenied and Transport carry their detail, and their sentence is that
// detail word for word.
TEST(ConnectionPayloads, ErrorsReasonsAndTheirSentences) {
  const std::tuple<ConnectionError, std::string, std::string> errors[] = {
      {{EK::DeviceNotFound, {}}, R"("DeviceNotFound")", "The keyboard is no longer connected."},
      {{EK::Unsupported, {}}, R"("Unsupported")",
       "This device does not support Practiq. Flash keyboards in reset mode first."},
      {{EK::Wireless, {}}, R"("Wireless")", "This keyboard has no live connection."},
      {{EK::WirelessFirmware, {}}, R"("WirelessFirmware")", "The keyboard's firmware has no live connection."},
      {{EK::PractiqUnavailable, {}}, R"("PractiqUnavailable")",
       "The keyboard did not answer. Enable Practiq in Vexa, then flash the layout again."},
      {{EK::PairingFailed, {}}, R"("PairingFailed")", "The keyboard rejected the pairing handshake."},
      {{EK::AccessDenied, "HID error: Permission denied"}, R"({"AccessDenied":"HID error: Permission denied"})",
       "HID error: Permission denied"},
      {{EK::Transport, "no Bluetooth adapter"}, R"({"Transport":"no Bluetooth adapter"})", "no Bluetooth adapter"},
  };
  for (const auto& [error, form, sentence] : errors) {
    EXPECT_EQ(json(error), form);
    EXPECT_EQ(live_error_text(error), sentence);
    // A Failed reason wraps the error's own form under "Failed". Inside a Closed event this object
    // sits under "reason", as in the last event case above.
    EXPECT_EQ(json(CloseReason{RK::Failed, error}), R"({"Failed":)" + form + "}");
  }
  // Reasons without an error are bare strings, and the empty optional adds no field.
  EXPECT_EQ(json(CloseReason{RK::Requested, std::nullopt}), R"("Requested")");
  EXPECT_EQ(json(CloseReason{RK::DeviceLost, std::nullopt}), R"("DeviceLost")");
}

// A default status is Disconnected with every other field null. The JSON always starts with
// "status", although designated initializers here must follow the member order, where error,
// device, handshake and layer come before status.
TEST(ConnectionPayloads, StatusForms) {
  EXPECT_EQ(json(ConnectionStatus{}),
            R"({"status":"Disconnected","device":null,"handshake":null,"layer":null,"error":null,"trrs":null})");
  ConnectionStatus ready{.device = record("usb:0", dorn::core::KeyboardModel::Pellion),
                         .handshake = Handshake{"l", "r", 5},
                         .layer = 1,
                         .status = ConnectionPhase::Ready,
                         .trrs = true};
  EXPECT_EQ(json(ready), R"({"status":"Ready","device":)" + std::string(kDevice) +
                             R"(,"handshake":{"layout_id":"l","revision_id":"r","protocol_version":5},"layer":1,)"
                             R"("error":null,"trrs":true})");
  // An error can coexist with a Connecting phase and no device, and the serializer writes it as
  // is.
  ConnectionStatus failed{.error = ConnectionError{EK::AccessDenied, "x"}, .status = ConnectionPhase::Connecting};
  EXPECT_EQ(json(failed), R"({"status":"Connecting","device":null,"handshake":null,"layer":null,)"
                          R"("error":{"AccessDenied":"x"},"trrs":null})");
}

// Connected carries the whole device record, while Disconnected carries only the id string.
TEST(ConnectionPayloads, DeviceEventForms) {
  EXPECT_EQ(json(DeviceEvent{dev::Connected{record("usb:0", dorn::core::KeyboardModel::Pellion)}}),
            R"({"Connected":)" + std::string(kDevice) + "}");
  EXPECT_EQ(json(DeviceEvent{dev::Disconnected{"ble:3"}}), R"({"Disconnected":"ble:3"})");
  // With no model and a bootloader set, model serializes as null and kind as {"Bootloader": name}.
  // Only that fragment is searched for, so the rest of the record is not pinned here.
  DeviceInfo boot = record("usb:1", std::nullopt);
  boot.kind.bootloader = static_cast<uint8_t>(dorn::core::BootloaderKind::Halfkay);
  EXPECT_NE(json(DeviceEvent{dev::Connected{boot}}).find(R"("model":null,"kind":{"Bootloader":"Halfkay"})"),
            std::string::npos);
}

// Each close reason must produce exactly one line under "corvane::keyboard". Only Failed logs at
// Error level, with the error's detail text as the line's detail. The device field carries the id
// passed in, not the display name.
TEST(ConnectionPayloads, DisconnectionLines) {
  const std::tuple<CloseReason, base::LogLevel, std::string, std::optional<std::string>> cases[] = {
      {{RK::Requested, std::nullopt}, base::LogLevel::Info, "Disconnected from Pellion", std::nullopt},
      {{RK::DeviceLost, std::nullopt}, base::LogLevel::Info, "Lost the connection to Pellion", std::nullopt},
      {{RK::Failed, ConnectionError{EK::Transport, "broken"}}, base::LogLevel::Error,
       "The connection to Pellion failed", "broken"},
  };
  for (const auto& [reason, level, message, detail] : cases) {
    // Taking the sequence number first confines entries_since to lines written by this call,
    // whatever earlier tests logged.
    auto seq = testing::last_seq();
    log_disconnection("Pellion", "usb:4", reason);
    auto lines = testing::entries_since(seq, "corvane::keyboard");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, level);
    EXPECT_EQ(lines[0].message, message);
    EXPECT_EQ(lines[0].detail, detail);
    EXPECT_EQ(lines[0].device, "usb:4");
  }
}

// Every line a device event logs, in order: (target, level, message).
using Line = std::tuple<std::string, base::LogLevel, std::string>;

// Steps run in order against one Sightings value, so each expected list depends on what the steps
// before it recorded. Reordering or removing a step changes the lines that later steps expect.
TEST(DeviceEventLog, BluetoothSightingsAndCableLines) {
  DeviceInfo ble = record("ble:0", dorn::core::KeyboardModel::WirelessPellion, Transport::Ble);
  // Copies of one Bluetooth record that differ only in presence and left battery, so each step
  // varies nothing else.
  auto with = [&](Presence p, std::optional<uint8_t> left) {
    DeviceInfo d = ble;
    d.presence = p;
    d.battery.left = left;
    return d;
  };
  DeviceInfo boot = record("usb:4", std::nullopt);
  // Even a bootloader value of 0 makes this record read as reset mode in the expected line below.
  boot.kind.bootloader = 0;
  const auto I = base::LogLevel::Info;
  const std::string bt = "corvane::bluetooth", kb = "corvane::keyboard";
  struct Step {
    DeviceEvent event;
    std::optional<DeviceInfo> previous;
    std::vector<Line> lines;
  };
  // One loop's sightings across the steps, in order.
  const Step steps[] = {
      {dev::Connected{with(Presence::Paired, 80)}, std::nullopt,
       {{bt, I, "Wireless Pellion is paired but not in range"}, {bt, I, "Wireless Pellion battery: left 80%"}}},
      {dev::Connected{with(Presence::Nearby, 80)}, with(Presence::Paired, 80), {{bt, I, "Wireless Pellion is back in range"}}},
      {dev::Connected{with(Presence::Connected, 79)}, std::nullopt, {{bt, I, "Wireless Pellion battery: left 79%"}}},
      {dev::Connected{with(Presence::Connected, 79)}, std::nullopt, {}},
      {dev::Connected{with(Presence::Paired, 79)}, std::nullopt,
       {{bt, base::LogLevel::Warn, "Wireless Pellion went out of range"}}},
      {dev::Disconnected{"ble:0"}, with(Presence::Paired, 79), {{bt, I, "Wireless Pellion is gone from Bluetooth"}}},
      {dev::Connected{with(Presence::Nearby, std::nullopt)}, std::nullopt,
       {{bt, I, "Wireless Pellion found over Bluetooth"}}},
      {dev::Connected{record("usb:3", dorn::core::KeyboardModel::Pellion)}, std::nullopt, {{kb, I, "Pellion plugged in on USB"}}},
      {dev::Connected{boot}, std::nullopt, {{kb, I, "Keyboard plugged in, in reset mode and ready to flash"}}},
      {dev::Disconnected{"usb:3"}, record("usb:3", dorn::core::KeyboardModel::FennicQv), {{kb, I, "Fennic QV unplugged"}}},
      {dev::Disconnected{"usb:9"}, std::nullopt, {}},
  };
  // Shared across every step; this is the state that turns repeats into silence.
  Sightings sightings;
  int n = 0;
  for (const auto& step : steps) {
    // Tags any failure with the step index, counted from 0.
    SCOPED_TRACE(n++);
    auto seq = testing::last_seq();
    log_device_event(sightings, step.event, step.previous);
    std::vector<Line> got;
    // Reads the whole activity log and keeps only entries newer than seq on the two device
    // targets, so lines from other targets cannot break the comparison.
    for (auto& e : base::ActivityLog::instance().snapshot().entries)
      if (e.seq > seq && (e.target == bt || e.target == kb)) got.emplace_back(e.target, e.level, e.message);
    EXPECT_EQ(got, step.lines);
  }
}

// Halves are listed left then right. "(charging)" appears only when the charging flag is true, so
// false prints nothing, and a half with no level is left out. A single keyboard level prints
// without a side, and a battery with nothing known gives no label at all.
TEST(DeviceMapRules, BatteryLabels) {
  Battery split{.left = 80, .right = 75, .left_charging = true, .right_charging = false};
  EXPECT_EQ(battery_label("Pellion", split), "Pellion battery: left 80% (charging), right 75%");
  EXPECT_EQ(battery_label("Pellion", Battery{.right = 5, .right_charging = true}), "Pellion battery: right 5% (charging)");
  EXPECT_EQ(battery_label("Skelmir QV", Battery{.keyboard = 50}), "Skelmir QV battery: 50%");
  EXPECT_EQ(battery_label("Skelmir QV", Battery{}), std::nullopt);
}

// A USB and a Bluetooth record of the same model are each other's twin, and connectable() then
// lists only the USB one. A second Bluetooth record of that model makes the twin ambiguous, giving
// none. A USB record in reset mode has no twin and is never connectable. A Connected Bluetooth
// record is still listed, but a Nearby one is not while that reset-mode record is present. A
// Paired-only record is never listed.
TEST(DeviceMapRules, TwinsAndConnectable) {
  DeviceInfo usb = record("usb:0", dorn::core::KeyboardModel::WirelessPellion);
  DeviceInfo ble = record("ble:0", dorn::core::KeyboardModel::WirelessPellion, Transport::Ble);
  ble.presence = Presence::Nearby;
  DeviceInfo boot = usb;
  boot.kind.bootloader = static_cast<uint8_t>(dorn::core::BootloaderKind::EmberlokV2);
  auto ids = [](std::vector<DeviceInfo> v) {
    std::vector<std::string> out;
    for (auto& d : v) out.push_back(d.id);
    return out;
  };
  // Builds the map by applying a Connected event for each record, in the order given.
  auto map_of = [](std::vector<DeviceInfo> records) {
    auto m = std::make_unique<DeviceMap>();
    for (auto& d : records) m->apply(dev::Connected{d});
    return m;
  };
  auto both = map_of({usb, ble});
  EXPECT_EQ(both->twin_of(usb)->id, "ble:0");
  EXPECT_EQ(both->twin_of(ble)->id, "usb:0");
  EXPECT_EQ(ids(both->connectable()), std::vector<std::string>{"usb:0"});
  DeviceInfo ble2 = ble;
  ble2.id = "ble:1";
  EXPECT_EQ(map_of({usb, ble, ble2})->twin_of(usb), std::nullopt);
  auto flashing = map_of({boot, ble});
  EXPECT_EQ(flashing->twin_of(ble), std::nullopt);
  EXPECT_TRUE(flashing->connectable().empty());
  DeviceInfo ble_connected = ble;
  ble_connected.presence = Presence::Connected;
  EXPECT_EQ(ids(map_of({boot, ble_connected})->connectable()), std::vector<std::string>{"ble:0"});
  DeviceInfo paired = ble;
  paired.presence = Presence::Paired;
  EXPECT_TRUE(map_of({paired})->connectable().empty());
}

// reset() returns true only when the status was Connecting or Ready. It always clears current,
// pending_twin and attempt_active, but keeps the failed ids. The second reset returns false, and
// after the two resets both counters read 2, so a reset that returns false still advances them.
TEST(ConnectionFields, ResetAndClaim) {
  const DeviceInfo d = record("usb:0", dorn::core::KeyboardModel::Pellion);
  struct Case {
    std::string name;
    ConnectionStatus current;
    bool answer;
  };
  // Each case builds fresh fields, so the counters checked below start from a new ConnectionFields
  // every time.
  const Case cases[] = {
      {"nothing open", {}, false},
      {"a failed attempt", {.error = ConnectionError{EK::Unsupported, {}}, .device = d}, false},
      {"connecting without a session", {.device = d, .status = ConnectionPhase::Connecting}, true},
      {"ready while moving, no session", {.device = d, .status = ConnectionPhase::Ready}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionFields f;
    f.current = c.current;
    f.pending_twin = "ble:0";
    f.failed.insert("usb:0");
    f.attempt_active = true;
    EXPECT_EQ(f.reset(), c.answer);
    EXPECT_EQ(f.current, ConnectionStatus{});
    EXPECT_FALSE(f.pending_twin || f.attempt_active);
    EXPECT_TRUE(f.failed.contains("usb:0")) << "failed ids outlive a reset";
    EXPECT_FALSE(f.reset());
    EXPECT_EQ(f.attempt, 2u);
    EXPECT_EQ(f.session_generation, 2u);
  }
  // claim_attempt() succeeds once, then refuses while that attempt is active. On fresh fields,
  // begin_attempt() returns 1.
  ConnectionFields f;
  EXPECT_TRUE(f.claim_attempt());
  EXPECT_FALSE(f.claim_attempt()) << "an attempt is under way";
  EXPECT_EQ(f.begin_attempt(), 1u);
  f.current = {.device = d, .status = ConnectionPhase::Connecting};
  // active_device() returns the device while the status is Connecting, and nothing once the status
  // is Disconnected, even though the device field is still set.
  EXPECT_EQ(f.active_device(), d);
  f.current.status = ConnectionPhase::Disconnected;
  EXPECT_EQ(f.active_device(), std::nullopt);
}

// A USB pin key is the product id plus the serial up to its first slash. A serial that is missing
// or starts with a slash gives no key. A Bluetooth key has pid 0, an empty serial and the bond. It
// exists only for a bonded WirelessPellion record.
TEST(PinnedKeyboard, PinKeysAndMatches) {
  auto usb = [](std::optional<std::string> serial, uint16_t pid = 0x3001) {
    DeviceInfo d = record("usb:0", dorn::core::KeyboardModel::WirelessPellion);
    d.serial = std::move(serial);
    d.pid = pid;
    return d;
  };
  auto ble = [](std::optional<std::string> bond, std::optional<dorn::core::KeyboardModel> model = dorn::core::KeyboardModel::WirelessPellion) {
    DeviceInfo d = record("ble:0", model, Transport::Ble);
    d.bond = std::move(bond);
    return d;
  };
  struct Case {
    std::string name;
    DeviceInfo device;
    std::optional<PinKey> key;
    PinKey pin;
    bool matches;
  };
  // A USB record matches on product id and serial prefix, and a bonded wireless record matches on
  // bond alone. A wireless record never matches a pin without a bond, even when its key would have
  // pid 0 and an empty serial like that pin.
  const Case cases[] = {
      {"serial with slash", usb("xR9/abc"), PinKey{0x3001, "xR9", std::nullopt}, {0x3001, "xR9", std::nullopt}, true},
      {"serial without slash", usb("xR9"), PinKey{0x3001, "xR9", std::nullopt}, {0x3001, "xR9", std::nullopt}, true},
      {"other product id", usb("xR9"), PinKey{0x3001, "xR9", std::nullopt}, {0x3002, "xR9", std::nullopt}, false},
      {"serial starting with slash", usb("/abc"), std::nullopt, {0, "", std::nullopt}, false},
      {"no serial", usb(std::nullopt), std::nullopt, {0x3001, "", std::nullopt}, false},
      {"bonded wireless", ble("ab12"), PinKey{0, "", "ab12"}, {0x3001, "xR9", "ab12"}, true},
      {"unbonded wireless", ble(std::nullopt), std::nullopt, {0, "", "ab12"}, false},
      {"bonded other model", ble("ab12", dorn::core::KeyboardModel::Pellion), std::nullopt, {0, "", "ab12"}, false},
      {"empty layouts never match", ble("cd"), PinKey{0, "", "cd"}, {0, "", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pin_key_of(c.device), c.key);
    EXPECT_EQ(matches_pin(c.device, c.pin), c.matches);
  }
  // A zero pid, empty serial or missing bond in the second key never overwrites the first:
  // {1,"a",none} merged with {0,"",b} keeps 1 and "a" and takes "b". When the second key's pid and
  // serial are set they win, so {1,"a","b"} merged with {2,"c",none} gives {2,"c","b"}.
  EXPECT_EQ(merge_pin_key({1, "a", std::nullopt}, {0, "", "b"}), (PinKey{1, "a", "b"}));
  EXPECT_EQ(merge_pin_key({1, "a", "b"}, {2, "c", std::nullopt}), (PinKey{2, "c", "b"}));
}

}  // namespace
}  // namespace corvane
