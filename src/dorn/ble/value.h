#pragma once
// D-Bus values as read from a message, whatever their type: the form in which BlueZ's object tree,
// property maps and signal bodies reach the readers of this module. Keeping the readers on this
// form (not on the D-Bus library's types) lets them be tested and fuzzed without a bus.
//
// Type codes are the D-Bus signature letters: y b n q i u x t d h (numbers, booleans, descriptors),
// s o g (texts), a (array: `items` are the elements, `text` their signature), r (struct: the fields), e (dict entry: key,
// value), v (variant: the one value held).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorn::ble {

struct Value {
  char type = 0;
  uint64_t number = 0;  // y b n q i u x t h; signed types keep their two's-complement bits
  double real = 0;      // d
  std::string text;     // s o g; a: the element signature
  std::vector<Value> items;

  static Value boolean(bool b) { return Value{'b', b ? 1u : 0u, 0, {}, {}}; }
  static Value string(std::string s) { return Value{'s', 0, 0, std::move(s), {}}; }
  static Value int16(int16_t n) { return Value{'n', static_cast<uint64_t>(static_cast<int64_t>(n)), 0, {}, {}}; }
  static Value byte(uint8_t b) { return Value{'y', b, 0, {}, {}}; }
  static Value array(std::string element, std::vector<Value> items) {
    return Value{'a', 0, 0, std::move(element), std::move(items)};
  }
  static Value variant(Value v) { return Value{'v', 0, 0, {}, {std::move(v)}}; }
  static Value entry(Value key, Value value) { return Value{'e', 0, 0, {}, {std::move(key), std::move(value)}}; }
};

// Property name to value (the variant's content), as in a{sv}.
using Properties = std::map<std::string, Value>;
// Object path to interface name to properties: the reply of GetManagedObjects.
using ObjectTree = std::map<std::string, std::map<std::string, Properties>>;

// a{sv} into a map; none when the value has another shape. A repeated key keeps the last value.
[[nodiscard]] std::optional<Properties> properties_from(const Value& dict);
// a{oa{sa{sv}}} into the tree; none when the value has another shape.
[[nodiscard]] std::optional<ObjectTree> object_tree_from(const Value& reply);

// A PropertiesChanged body, signature sa{sv}as.
struct PropertiesChanged {
  std::string interface;
  Properties changed;
  std::vector<std::string> invalidated;
};
[[nodiscard]] std::optional<PropertiesChanged> properties_changed_from(const std::vector<Value>& body);

}  // namespace dorn::ble
