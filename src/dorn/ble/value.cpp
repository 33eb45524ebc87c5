/*
 * Turns generic D-Bus values into BlueZ property maps, object trees and PropertiesChanged bodies,
 * checking shape at every level. each_entry walks an array of dict entries, and properties_from,
 * object_tree_from and properties_changed_from build on it; a mismatch anywhere yields nullopt for
 * the whole value.
 */
#include "dorn/ble/value.h"

#include <string_view>

namespace dorn::ble {
namespace {

// A text value must also carry no items, so a value with the right letter but children is
// rejected.
bool is_text(const Value& v, char type = 's') { return v.type == type && v.items.empty(); }

// An a{..} whose entries each hold a key of `key_type`; calls `take(key, value)` for each.
template <class Take>
bool each_entry(const Value& dict, std::string_view signature, Take take) {
  if (dict.type != 'a' || dict.text != signature) return false;
  // signature[1] is the key's type letter: 'o' for "{oa{sa{sv}}}" and 's' for "{sv}" or
  // "{sa{sv}}".
  const char key_type = signature[1];
  for (const auto& e : dict.items) {
    if (e.type != 'e' || e.items.size() != 2 || !is_text(e.items[0], key_type)) return false;
    if (!take(e.items[0].text, e.items[1])) return false;
  }
  return true;
}

}  // namespace

std::optional<Properties> properties_from(const Value& dict) {
  Properties out;
  bool ok = each_entry(dict, "{sv}", [&](const std::string& key, const Value& v) {
    // Each entry's value must be a variant holding exactly one value; the map stores what it
    // holds.
    if (v.type != 'v' || v.items.size() != 1) return false;
    out[key] = v.items[0];
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<ObjectTree> object_tree_from(const Value& reply) {
  ObjectTree tree;
  bool ok = each_entry(reply, "{oa{sa{sv}}}", [&](const std::string& path, const Value& interfaces) {
    // tree[path] creates the object before its interfaces are checked, so an object whose
    // interface dict is empty still appears in the tree.
    auto& object = tree[path];
    return each_entry(interfaces, "{sa{sv}}", [&](const std::string& name, const Value& props) {
      auto p = properties_from(props);
      if (!p) return false;
      object[name] = std::move(*p);
      return true;
    });
  });
  if (!ok) return std::nullopt;
  return tree;
}

std::optional<PropertiesChanged> properties_changed_from(const std::vector<Value>& body) {
  if (body.size() != 3 || !is_text(body[0])) return std::nullopt;
  auto changed = properties_from(body[1]);
  if (!changed || body[2].type != 'a' || body[2].text != "s") return std::nullopt;
  PropertiesChanged out{body[0].text, std::move(*changed), {}};
  for (const auto& name : body[2].items) {
    if (!is_text(name)) return std::nullopt;
    out.invalidated.push_back(name.text);
  }
  return out;
}

}  // namespace dorn::ble
