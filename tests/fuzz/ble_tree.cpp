// BlueZ's object tree and property maps as the backend reads them, fed arbitrary D-Bus value trees
// in their decoded form, and the texts the backend parses (UUIDs, object paths, modaliases).
//
// The input is read twice: as text for the text readers, and as a little program that builds a
// value tree (a type byte, then that type's content; arrays carry an element signature from a
// table and a count, whatever their elements really are). Invariants: a parsed UUID prints back to
// itself; an address is "XX:XX:XX:XX:XX:XX" in capital hex; a model is 0 to 4 or 255; every device
// of a tree gives one record; bytes read from a value are as many as its elements.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "dorn/ble/monitor.h"
#include "dorn/ble/tree.h"
#include "dorn/ble/uuids.h"
#include "dorn/ble/value.h"

namespace {

using namespace dorn::ble;

class Builder {
 public:
  Builder(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  Value value(int depth = 0) {
    Value v;
    switch (byte() % 10) {
      case 0: return Value::boolean(byte() & 1);
      case 1: return Value::byte(byte());
      case 2: return Value::int16(static_cast<int16_t>(byte() | (byte() << 8)));
      case 3:
        v.type = 'q';
        v.number = static_cast<uint16_t>(byte() | (byte() << 8));
        return v;
      case 4: return Value::string(text());
      case 5:
        v.type = 'o';
        v.text = text();
        return v;
      case 6: {
        static const char* const kSignatures[] = {"y", "v", "s", "{sv}", "{sa{sv}}", "{oa{sa{sv}}}", "i", "o"};
        v.type = 'a';
        v.text = kSignatures[byte() % 8];
        size_t n = byte() % 12;
        for (size_t i = 0; i < n && depth < 8 && p_ < end_; ++i) v.items.push_back(value(depth + 1));
        return v;
      }
      case 7:
        if (depth >= 8) return v;
        return Value::entry(value(depth + 1), value(depth + 1));
      case 8:
        if (depth >= 8) return v;
        return Value::variant(value(depth + 1));
      default:
        v.type = 'u';
        v.number = byte();
        return v;
    }
  }

 private:
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  std::string text() {
    size_t n = byte() % 48;
    std::string s;
    for (size_t i = 0; i < n && p_ < end_; ++i) s += static_cast<char>(*p_++);
    return s;
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

bool is_address(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void check_text(std::string_view text) {
  if (auto u = parse_uuid(text)) {
    FUZZ_CHECK(parse_uuid(uuid_text(*u)) == u);
    FUZZ_CHECK(parse_uuid(uuid_hex(*u)) == u);
  }
  if (auto a = address_from_id(text)) FUZZ_CHECK(is_address(*a));
  uint8_t model = model_from_modalias(text);
  FUZZ_CHECK(model <= 4 || model == 255);
  (void)is_object_path(text);
}

void check_properties(Properties props) {
  auto board = device_record("/org/bluez/hci0/dev_00_11_22_33_44_55", props);
  FUZZ_CHECK(board.services == board.uuids);
  (void)board_status_from(board);
  (void)bool_property(props, "Paired");
  (void)text_property(props, "Alias");
  (void)int16_property(props, "RSSI");
  (void)uint16_property(props, "MTU");
  if (auto bytes = value_bytes(props)) (void)position_from_format(*bytes);
  FUZZ_CHECK(!props.contains("Value"));
}

void check_tree(const ObjectTree& tree) {
  size_t devices = 0;
  for (const auto& [path, interfaces] : tree) {
    if (interfaces.contains("org.bluez.Device1")) ++devices;
    for (const auto& [name, props] : interfaces) {
      (void)uuid_property(tree, path, name);
      check_properties(props);
    }
  }
  auto boards = device_records(tree);
  FUZZ_CHECK(boards.size() == devices);
  MonitorState state;
  (void)state.pass(boards);
  (void)state.pass({});
  for (const auto& [path, interfaces] : tree) {
    (void)find_characteristic_path(tree, path, kLiveService, kLiveHostToKeyboard);
    (void)all_under(tree, path, "org.bluez.GattService1", kBatteryService);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exactly the input, so a read past it is caught
  check_text(std::string_view(reinterpret_cast<const char*>(copy.data()), copy.size()));

  Builder builder(copy.data(), copy.size());
  Value first = builder.value();
  if (auto tree = object_tree_from(first)) check_tree(*tree);
  if (auto props = properties_from(first)) check_properties(std::move(*props));
  if (auto bytes = bytes_of(first)) {
    FUZZ_CHECK(first.type == 'a' && bytes->size() == first.items.size());
  }
  std::vector<Value> body{std::move(first), builder.value(), builder.value()};
  if (auto changed = properties_changed_from(body)) check_properties(std::move(changed->changed));
  return 0;
}
