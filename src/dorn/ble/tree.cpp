/*
 * Reads BlueZ's object tree into scan records and finds GATT objects in it. The typed property
 * readers all go through find and reject a value whose D-Bus type letter differs, so a wrongly
 * typed property reads as absent. device_record builds on these readers to turn one Device1
 * property map into a ScannedBoard, and device_records does so for every device in the tree.
 * first_under and all_under pair a text prefix test on the path with uuid_property, which parses
 * an object's UUID text through parse_uuid. find_characteristic_path chains two such searches: the
 * service first, then the characteristic under that service's path.
 */
#include "dorn/ble/tree.h"

#include <algorithm>

#include "dorn/ble/uuids.h"

namespace dorn::ble {
namespace {

// The view is copied into a std::string because Properties is a std::map keyed by std::string, and
// its find takes only the key type; the returned pointer stays valid while the map is unchanged.
const Value* find(const Properties& props, std::string_view name) {
  auto it = props.find(std::string(name));
  return it == props.end() ? nullptr : &it->second;
}

// substr clips at the string's end, so a prefix longer than s yields a shorter piece that cannot
// compare equal, and no out-of-range read happens.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Returns -1 for any character outside 0-9, a-f and A-F, which parse_uuid treats as a reject.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The return after the switch covers a value cast into the enum that is none of its three named
// members.
std::string_view debug_name(BatteryPosition p) {
  switch (p) {
    case BatteryPosition::Keyboard: return "Keyboard";
    case BatteryPosition::Left: return "Left";
    case BatteryPosition::Right: return "Right";
  }
  return "Keyboard";
}

// element records whether the current segment has a character yet. A slash seen while it is false
// means an empty segment ("//a"), and ending while it is false means a trailing slash ("/a/");
// both are rejected, while "/a/b" passes.
bool is_object_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  bool element = false;
  for (size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      if (!element) return false;
      element = false;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      element = true;
    } else {
      return false;
    }
  }
  return element;
}

bool contains(const std::vector<Uuid>& list, Uuid u) { return std::find(list.begin(), list.end(), u) != list.end(); }

std::optional<bool> bool_property(const Properties& props, std::string_view name) {
  auto* v = find(props, name);
  if (!v || v->type != 'b') return std::nullopt;
  return v->number != 0;
}

std::optional<std::string> text_property(const Properties& props, std::string_view name) {
  auto* v = find(props, name);
  if (!v || v->type != 's') return std::nullopt;
  return v->text;
}

// The number holds two's-complement bits in a uint64_t. Narrowing to uint16_t first and then to
// int16_t keeps the low 16 bits, so an RSSI of -60 stored as 0xFFFFFFFFFFFFFFC4 reads back as -60.
std::optional<int16_t> int16_property(const Properties& props, std::string_view name) {
  auto* v = find(props, name);
  if (!v || v->type != 'n') return std::nullopt;
  return static_cast<int16_t>(static_cast<uint16_t>(v->number));
}

std::optional<uint16_t> uint16_property(const Properties& props, std::string_view name) {
  auto* v = find(props, name);
  if (!v || v->type != 'q') return std::nullopt;
  return static_cast<uint16_t>(v->number);
}

// Dashes are skipped without being counted, so any dash layout passes. The count is checked before
// the hex test, so a 33rd digit stops at once, and each digit is shifted in from the right, so the
// first ends up most significant. Empty text gives 0 digits and nullopt.
std::optional<Uuid> parse_uuid(std::string_view text) {
  Uuid out = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    if (++digits > 32) return std::nullopt;
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    out = (out << 4) | static_cast<Uuid>(d);
  }
  if (digits != 32) return std::nullopt;
  return out;
}

// An absent object, an absent interface, a missing or non-text UUID, and unparsable text all give
// nullopt, which never compares equal to a Uuid in first_under or all_under.
std::optional<Uuid> uuid_property(const ObjectTree& tree, const std::string& path, std::string_view interface) {
  auto object = tree.find(path);
  if (object == tree.end()) return std::nullopt;
  auto props = object->second.find(std::string(interface));
  if (props == object->second.end()) return std::nullopt;
  auto text = text_property(props->second, "UUID");
  if (!text) return std::nullopt;
  return parse_uuid(*text);
}

// A variant item is unwrapped once when it holds exactly one value. Any item that is still not a
// byte fails the whole conversion rather than being skipped, and an empty array gives an empty
// vector, not nullopt.
std::optional<std::vector<uint8_t>> bytes_of(const Value& value) {
  if (value.type != 'a' || (value.text != "y" && value.text != "v")) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    const Value* b = &item;
    if (b->type == 'v' && b->items.size() == 1) b = &b->items[0];
    if (b->type != 'y') return std::nullopt;
    out.push_back(static_cast<uint8_t>(b->number));
  }
  return out;
}

// The entry is moved out and erased before decoding, so the caller's map loses "Value" even when
// its bytes fail to decode.
std::optional<std::vector<uint8_t>> value_bytes(Properties& changed) {
  auto it = changed.find("Value");
  if (it == changed.end()) return std::nullopt;
  Value v = std::move(it->second);
  changed.erase(it);
  return bytes_of(v);
}

// UUID strings that fail to parse are dropped one at a time instead of failing the record, and
// services starts as a copy of the advertised uuids. Alias wins over Name, and Connected and
// Paired read as false when absent or not booleans.
ScannedBoard device_record(const std::string& path, const Properties& device) {
  ScannedBoard board;
  board.path = path;
  if (auto* uuids = find(device, "UUIDs"); uuids && uuids->type == 'a' && uuids->text == "s") {
    for (const auto& entry : uuids->items)
      if (entry.type == 's')
        if (auto u = parse_uuid(entry.text)) board.uuids.push_back(*u);
  }
  board.services = board.uuids;
  board.name = text_property(device, "Alias");
  if (!board.name) board.name = text_property(device, "Name");
  board.modalias = text_property(device, "Modalias");
  board.rssi = int16_property(device, "RSSI");
  board.connected = bool_property(device, "Connected").value_or(false);
  board.paired = bool_property(device, "Paired").value_or(false);
  return board;
}

// The tree is a std::map, so the records come out sorted by object path.
std::vector<ScannedBoard> device_records(const ObjectTree& tree) {
  std::vector<ScannedBoard> out;
  for (const auto& [path, interfaces] : tree) {
    auto device = interfaces.find(std::string(kDeviceInterface));
    if (device != interfaces.end()) out.push_back(device_record(path, device->second));
  }
  return out;
}

// starts_with compares text only, so the object exactly at prefix counts too, as does any path
// that merely extends the prefix's text.
std::optional<std::string> first_under(const ObjectTree& tree, std::string_view prefix, std::string_view interface,
                                       Uuid uuid) {
  for (const auto& [path, interfaces] : tree)
    if (starts_with(path, prefix) && uuid_property(tree, path, interface) == uuid) return path;
  return std::nullopt;
}

std::vector<std::string> all_under(const ObjectTree& tree, std::string_view prefix, std::string_view interface,
                                   Uuid uuid) {
  std::vector<std::string> out;
  for (const auto& [path, interfaces] : tree)
    if (starts_with(path, prefix) && uuid_property(tree, path, interface) == uuid) out.push_back(path);
  return out;
}

// Only the first matching service is searched for the characteristic; a later service with the
// same UUID is never looked into.
std::optional<std::string> find_characteristic_path(const ObjectTree& tree, const std::string& device, Uuid service,
                                                    Uuid characteristic) {
  auto svc = first_under(tree, device, kServiceInterface, service);
  if (!svc) return std::nullopt;
  return first_under(tree, *svc, kCharacteristicInterface, characteristic);
}

// Bytes 5 and 6 are read little-endian, so bytes 0x0D, 0x01 give 0x010D and Left. A value shorter
// than 7 bytes, or any other description, gives nullopt.
std::optional<BatteryPosition> position_from_format(std::span<const uint8_t> value) {
  if (value.size() < 7) return std::nullopt;
  uint16_t description = static_cast<uint16_t>(value[5] | (value[6] << 8));
  switch (description) {
    case 0x0106: return BatteryPosition::Keyboard;
    case 0x010D: return BatteryPosition::Left;
    case 0x010E: return BatteryPosition::Right;
    default: return std::nullopt;
  }
}

// The firmware-update service is looked for in the advertised uuids, and the board service in
// services.
bool carries_norvik_service(const ScannedBoard& board) {
  return contains(board.uuids, kFirmwareUpdateService) || contains(board.services, kBoardService);
}

}  // namespace dorn::ble
