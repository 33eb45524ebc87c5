// The readers of BlueZ's object tree and property maps, the error texts, and the monitor's
// bookkeeping, without a bus.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dorn/ble/monitor.h"
#include "dorn/ble/tree.h"
#include "dorn/ble/uuids.h"
#include "dorn/core/device_table.h"

namespace dorn::ble {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a D-Bus byte array, signature "ay", as BlueZ sends for a Value property.
Value bytes_value(const Bytes& b) {
  std::vector<Value> items;
  for (uint8_t x : b) items.push_back(Value::byte(x));
  return Value::array("y", std::move(items));
}

TEST(Uuids, ParseAndPrint) {
  struct Case {
    std::string text;
    std::optional<Uuid> expected;
  };
  // Parsing accepts the dashed lowercase form and 32 undashed hex digits in either case. It
  // rejects 31 or 33 digits, a non-hex digit, and empty text.
  const Case cases[] = {
      {"0000180f-0000-1000-8000-00805f9b34fb", kBatteryService},
      {"0000180F00001000800000805F9B34FB", kBatteryService},
      {"2e8b0302-c47d-4a91-b3e6-7c3b9d64e2f8", kLiveHostToKeyboard},
      {"0000180f00001000800000805f9b34f", std::nullopt},    // 31 digits
      {"0000180f00001000800000805f9b34fb0", std::nullopt},  // 33
      {"0000180g-0000-1000-8000-00805f9b34fb", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_uuid(c.text), c.expected);
  }
  // uuid_text prints the dashed lowercase form, while uuid_hex prints 32 undashed digits with zero
  // padding. bluetooth_uuid places a 16-bit value into the Bluetooth base UUID.
  EXPECT_EQ(uuid_text(kMcumgrService), "8d53dc1d-1db7-4cd3-868b-8a527460aa84");
  EXPECT_EQ(uuid_hex(1), "00000000000000000000000000000001");
  EXPECT_EQ(uuid_text(bluetooth_uuid(0x2A19)), "00002a19-0000-1000-8000-00805f9b34fb");
}

TEST(BleErrors, TextsAndDebugForms) {
  struct Case {
    BleError error;
    std::string text, debug;
  };
  // text() is the message shown to people, and debug() is a variant-style dump. Missing prints the
  // characteristic as undashed hex in both forms.
  const Case cases[] = {
      {BleError::NoAdapter{}, "no Bluetooth adapter", "NoAdapter"},
      {BleError::Unsupported{"pairing"}, "pairing is not supported on this platform", "Unsupported(\"pairing\")"},
      {BleError::NotFound{"gone"}, "gone", "NotFound(\"gone\")"},
      {BleError::Missing{"/dev", kLiveHostToKeyboard},
       "/dev does not carry characteristic 2e8b0302c47d4a91b3e67c3b9d64e2f8",
       "Missing { device: \"/dev\", characteristic: 2e8b0302c47d4a91b3e67c3b9d64e2f8 }"},
      {BleError::NotBonded{"P"}, "P is not bonded to this machine", "NotBonded(\"P\")"},
      {BleError::platform("bus"), "bus", "Platform(\"bus\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(ble_error_text(BleError::NotBonded{"x"}), "x is not bonded to this machine");
}

TEST(Properties, OnlyTheExpectedTypeCounts) {
  // Each reader returns a value only when the stored type matches. A string "true" is not a bool,
  // and a bool is neither text nor int16.
  Properties p{{"b", Value::boolean(true)},   {"s", Value::string("x")},
               {"n", Value::int16(-5)},       {"wrong", Value::string("true")},
               {"Value", bytes_value({1, 2})}};
  EXPECT_EQ(bool_property(p, "b"), true);
  EXPECT_EQ(bool_property(p, "wrong"), std::nullopt);
  EXPECT_EQ(bool_property(p, "absent"), std::nullopt);
  EXPECT_EQ(text_property(p, "s"), "x");
  EXPECT_EQ(text_property(p, "b"), std::nullopt);
  EXPECT_EQ(int16_property(p, "n"), -5);
  EXPECT_EQ(int16_property(p, "b"), std::nullopt);
  // value_bytes takes the "Value" entry out of the map, so the next call finds nothing and returns
  // nullopt.
  EXPECT_EQ(value_bytes(p), (Bytes{1, 2}));
  EXPECT_FALSE(p.contains("Value"));
  EXPECT_EQ(value_bytes(p), std::nullopt);
}

TEST(Properties, ValueBytes) {
  struct Case {
    std::string name;
    Value value;
    std::optional<Bytes> expected;
  };
  // An array of bytes, or an array of variants that each hold a byte, counts as bytes. An empty
  // "ai" array is rejected while an empty "ay" array gives empty bytes, so the element signature
  // decides, not the contents.
  const Case cases[] = {
      {"bytes", bytes_value({1, 2, 3}), Bytes{1, 2, 3}},
      {"empty", bytes_value({}), Bytes{}},
      {"variants of bytes", Value::array("v", {Value::variant(Value::byte(7))}), Bytes{7}},
      {"variant of text", Value::array("v", {Value::variant(Value::string("x"))}), std::nullopt},
      {"text", Value::string("abc"), std::nullopt},
      {"ints", Value::array("i", {}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Properties p{{"Value", c.value}};
    EXPECT_EQ(value_bytes(p), c.expected);
  }
}

// Builds a tree of path to interface to a "UUID" property holding the text form of the given UUID.
ObjectTree tree_with(std::initializer_list<std::pair<std::string, std::pair<std::string, Uuid>>> objects) {
  ObjectTree tree;
  for (const auto& [path, iface] : objects) tree[path][iface.first]["UUID"] = Value::string(uuid_text(iface.second));
  return tree;
}

TEST(ObjectTree, FindsTheCharacteristicUnderTheFirstService) {
  const std::string dev = "/org/bluez/hci0/dev_E4_1A_2C_3D_4E_5F";
  // service0010 and service0020 carry the same service UUID. Only the first is searched, so the
  // characteristic under service0020 is not found.
  auto tree = tree_with({{dev + "/service0010", {"org.bluez.GattService1", kLiveService}},
                         {dev + "/service0010/char0011", {"org.bluez.GattCharacteristic1", kLiveHostToKeyboard}},
                         {dev + "/service0020", {"org.bluez.GattService1", kLiveService}},
                         {dev + "/service0020/char0021", {"org.bluez.GattCharacteristic1", kLiveKeyboardToHost}}});
  EXPECT_EQ(find_characteristic_path(tree, dev, kLiveService, kLiveHostToKeyboard), dev + "/service0010/char0011");
  // The same service twice: only the first is searched.
  EXPECT_EQ(find_characteristic_path(tree, dev, kLiveService, kLiveKeyboardToHost), std::nullopt);
  EXPECT_EQ(find_characteristic_path(tree, dev, kSmpService, kSmpCharacteristic), std::nullopt);
}

TEST(ObjectTree, ReadFromTheDecodedReply) {
  // Nests the a{oa{sa{sv}}} shape of an ObjectManager reply by hand: one Device1 interface with
  // Paired set.
  auto props = Value::array("{sv}", {Value::entry(Value::string("Paired"), Value::variant(Value::boolean(true)))});
  auto ifaces = Value::array("{sa{sv}}", {Value::entry(Value::string("org.bluez.Device1"), props)});
  Value path{'o', 0, 0, "/org/bluez/hci0/dev_01", {}};
  auto reply = Value::array("{oa{sa{sv}}}", {Value::entry(path, ifaces)});
  auto tree = object_tree_from(reply);
  ASSERT_TRUE(tree);
  auto boards = device_records(*tree);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_TRUE(boards[0].paired);
  // Another shape is no tree.
  EXPECT_FALSE(object_tree_from(props));
  EXPECT_FALSE(object_tree_from(Value::array("{sa{sv}}", {Value::entry(Value::string("/x"), ifaces)})));
}

TEST(Batteries, PositionFromThePresentationFormat) {
  // Each 7-byte format below differs only in the byte at index 5, which picks the position or
  // none. The 6-byte input is one byte short and gives none.
  EXPECT_EQ(position_from_format(Bytes{4, 0, 0xAD, 0x27, 1, 0x06, 0x01}), BatteryPosition::Keyboard);
  EXPECT_EQ(position_from_format(Bytes{4, 0, 0xAD, 0x27, 1, 0x0D, 0x01}), BatteryPosition::Left);
  EXPECT_EQ(position_from_format(Bytes{4, 0, 0xAD, 0x27, 1, 0x0E, 0x01}), BatteryPosition::Right);
  EXPECT_EQ(position_from_format(Bytes{4, 0, 0xAD, 0x27, 1, 0x07, 0x01}), std::nullopt);
  EXPECT_EQ(position_from_format(Bytes{4, 0, 0xAD, 0x27, 1, 0x0D}), std::nullopt);
}

TEST(Monitor, AddressFromTheId) {
  // An address needs exactly six two-digit hex groups and comes out uppercase with colons. It may
  // follow a BlueZ path's dev_ prefix or the dash in the other id form. A short address, a non-hex
  // digit or a doubled separator gives none.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/org/bluez/hci0/dev_e4_1a_2c_3d_4e_5f", "E4:1A:2C:3D:4E:5F"},
      {"/org/bluez/hci0/dev_E4_1A_2C", std::nullopt},
      {"/org/bluez/hci0", std::nullopt},
      {"BluetoothLE#BluetoothLE00:11-e4:1a:2c:3d:4e:5f", "E4:1A:2C:3D:4E:5F"},
      {"/org/bluez/hci0/dev_E4_1A_2C_3D_4E_5G", std::nullopt},
      {"/org/bluez/hci0/dev_E4_1A_2C_3D_4E__5F", std::nullopt},
      {"dev_01_02_03_04_05_06", "01:02:03:04:05:06"},
  };
  for (const auto& [id, address] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(address_from_id(id), address);
  }
}

TEST(Monitor, ModelFromModalias) {
  // 255 stands for no model. That covers a prefix other than usb:, another vendor, a missing or
  // empty product id, and product ids the table does not name.
  const std::pair<std::string, uint8_t> cases[] = {
      {"usb:v2E8Bp1977d0001", 3}, {"usb:v2e8bp1978", 4},   {"usb:v2E8Bp0000d0001", 255},
      {"usb:v2E8B", 255},         {"bluetooth:v2E8Bp1977", 255}, {"usb:v2E8Bp+c6ce", 1},
      {"usb:v1234p1977", 255},    {"usb:v2E8Bp12345", 255}, {"usb:v2E8Bp", 255},
      {"usb:v02E8Bp1307d", 0},    {"usb:v2E8Bp1972dx", 2},
  };
  for (const auto& [modalias, model] : cases) {
    SCOPED_TRACE(modalias);
    EXPECT_EQ(model_from_modalias(modalias), model);
  }
}

// A keyboard row of the device table is all a model needs to be named over Bluetooth too; a
// bootloader's ids name no model.
TEST(Monitor, ModelFromModaliasOfEveryDeviceTableRow) {
  // Each row's ids are printed as four uppercase hex digits, as a USB modalias would carry them.
  for (const auto& row : core::supported_devices()) {
    const auto modalias = fmt::format("usb:v{:04X}p{:04X}d0001", row.vid, row.pid);
    SCOPED_TRACE(modalias);
    EXPECT_EQ(model_from_modalias(modalias), row.cls.is_bootloader() ? core::kNoModel : row.cls.model);
  }
}

// A board advertising kBoardService in both its UUIDs and its services; without an rssi it is not
// in range.
ScannedBoard board(std::string path, bool connected, bool paired, std::optional<int16_t> rssi = std::nullopt) {
  ScannedBoard b;
  b.path = std::move(path);
  b.uuids = {kBoardService};
  b.services = b.uuids;
  b.name = "Pellion";
  b.connected = connected;
  b.paired = paired;
  b.rssi = rssi;
  return b;
}

// Renders an event as "kind id presence" text so that whole passes compare as string vectors.
std::string describe(const MonitorEvent& e) {
  if (auto* a = std::get_if<monitor_event::Added>(&e))
    return "Added " + a->status.id + " " + std::string(presence_name(a->status.presence));
  if (auto* c = std::get_if<monitor_event::Changed>(&e))
    return "Changed " + c->status.id + " " + std::string(presence_name(c->status.presence));
  return "Removed " + std::get<monitor_event::Removed>(e).id;
}

std::vector<std::string> describe(const std::vector<MonitorEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

TEST(Monitor, AddedChangedRemoved) {
  using V = std::vector<std::string>;
  MonitorState state;
  auto a = board("/b/dev_00_00_00_00_00_0A", false, true);
  auto b = board("/b/dev_00_00_00_00_00_0B", false, true);
  // A first pass reports Added in the order the boards are given. The same set in another order
  // then reports nothing.
  EXPECT_EQ(describe(state.pass({b, a})), (V{"Added /b/dev_00_00_00_00_00_0B Paired", "Added /b/dev_00_00_00_00_00_0A Paired"}));
  EXPECT_EQ(describe(state.pass({a, b})), V{});
  // In range, then connected.
  a.rssi = -50;
  // Setting an rssi moves the board to Nearby; connecting then moves it to Connected, each as one
  // Changed.
  EXPECT_EQ(describe(state.pass({a, b})), V{"Changed /b/dev_00_00_00_00_00_0A Nearby"});
  a.connected = true;
  EXPECT_EQ(describe(state.pass({a, b})), V{"Changed /b/dev_00_00_00_00_00_0A Connected"});
  // A battery level change is a change; a stable Unknown is not.
  a.battery[1] = BatterySlot::of(80);
  // Each step from 80 to 79 to unknown is one Changed. Repeating unknown is no change.
  EXPECT_EQ(describe(state.pass({a, b})).size(), 1u);
  a.battery[1] = BatterySlot::of(79);
  EXPECT_EQ(describe(state.pass({a, b})).size(), 1u);
  a.battery[1] = BatterySlot::unknown();
  EXPECT_EQ(describe(state.pass({a, b})).size(), 1u);
  EXPECT_EQ(describe(state.pass({a, b})).size(), 0u);
  // Missing once: nothing; a failed scan between the misses neither counts nor resets.
  EXPECT_EQ(describe(state.pass({a})), V{});
  EXPECT_TRUE(state.failed());
  EXPECT_FALSE(state.failed());
  EXPECT_EQ(describe(state.pass({a})), V{"Removed /b/dev_00_00_00_00_00_0B"});
  // Seen again between two misses: the count starts over.
  EXPECT_EQ(describe(state.pass({})), V{});
  EXPECT_EQ(describe(state.pass({a})), V{});
  EXPECT_EQ(describe(state.pass({})), V{});
  EXPECT_EQ(describe(state.pass({})), V{"Removed /b/dev_00_00_00_00_00_0A"});
  // Found again: Added again.
  EXPECT_EQ(describe(state.pass({b})), V{"Added /b/dev_00_00_00_00_00_0B Paired"});
  // After a success a failure is logged again.
  EXPECT_TRUE(state.failed());
}

TEST(Monitor, OnlyTheMakersReachableBoards) {
  // A board with only the battery service is not the maker's, and one neither connected, paired
  // nor in range is unreachable, so neither gets a status.
  auto stranger = board("/b/dev_00_00_00_00_00_01", true, true);
  stranger.uuids = stranger.services = {kBatteryService};
  EXPECT_FALSE(board_status_from(stranger));
  EXPECT_FALSE(board_status_from(board("/b/dev_00_00_00_00_00_02", false, false)));
  // The firmware update service with a modalias gives a model and, with an rssi, Nearby. The
  // address comes from the dev_ path, which the "/b/x" path below lacks.
  auto updater = board("/b/dev_00_00_00_00_00_03", false, false, -70);
  updater.uuids = updater.services = {kFirmwareUpdateService};
  updater.modalias = "usb:v2E8Bp1977d0001";
  auto status = board_status_from(updater);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->model, 3);
  EXPECT_EQ(status->presence, Presence::Nearby);
  EXPECT_EQ(status->address, "00:00:00:00:00:03");
  // The board service makes it a Wireless Pellion whatever the modalias says.
  auto wireless = board("/b/x", true, true);
  wireless.modalias = "usb:v2E8Bp1977";
  status = board_status_from(wireless);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->model, 4);
  EXPECT_EQ(status->address, std::nullopt);
}

// A known board that stops being reachable counts as not seen.
TEST(Monitor, AnUnreachableKnownBoardGoesAfterTwoPasses) {
  // Dropping paired on a board that is neither connected nor in range makes it count as missed.
  // The second such pass removes it.
  MonitorState state;
  auto a = board("/b/dev_00_00_00_00_00_0A", false, true);
  EXPECT_EQ(state.pass({a}).size(), 1u);
  a.paired = false;
  EXPECT_EQ(state.pass({a}).size(), 0u);
  auto last = state.pass({a});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<monitor_event::Removed>(last[0]));
}

}  // namespace
}  // namespace dorn::ble
