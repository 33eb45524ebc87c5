#pragma once
// The actions of a layout key: a step (key code, colour, layer, macro, modifiers, description), a
// macro and its steps, and the eight modifier flags.
//
// They reach the program only inside a layer's "keys" (layout.h), which comes either as a JSON text
// holding the list, read like the rest of the layout, or as an array collected whole and read
// afterwards; the two readers differ in duplicates, member order and over-long array forms (see
// layout.h). Every field may be missing and takes its default; null is absent for the optional ones.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace cvn::cloud {

struct Modifiers {
  bool left_ctrl = false;
  bool left_shift = false;
  bool left_alt = false;
  bool left_gui = false;
  bool right_ctrl = false;
  bool right_shift = false;
  bool right_alt = false;
  bool right_gui = false;

  bool operator==(const Modifiers&) const = default;
};

struct MacroStep {
  std::string code;
  std::optional<uint32_t> delay;
  std::optional<Modifiers> modifiers;

  bool operator==(const MacroStep&) const = default;
};

struct Macro {
  std::optional<std::string> name;
  std::vector<MacroStep> keys;
  bool apply_alt = false;
  bool end_enter = false;

  bool operator==(const Macro&) const = default;
};

struct KeyStep {
  std::string code;
  std::optional<std::string> color;
  std::optional<uint8_t> layer;
  std::optional<Macro> macro;
  std::optional<Modifiers> modifiers;
  std::optional<std::string> description;

  bool operator==(const KeyStep&) const = default;
};

}  // namespace cvn::cloud

template <>
struct base::json::Describe<cvn::cloud::Modifiers> {
  using M = cvn::cloud::Modifiers;
  static constexpr std::string_view name = "Modifiers";
  static constexpr auto fields = std::tuple{
      field("leftCtrl", &M::left_ctrl),   field("leftShift", &M::left_shift),   field("leftAlt", &M::left_alt),
      field("leftGui", &M::left_gui),     field("rightCtrl", &M::right_ctrl),   field("rightShift", &M::right_shift),
      field("rightAlt", &M::right_alt),   field("rightGui", &M::right_gui)};
};

template <>
struct base::json::Describe<cvn::cloud::MacroStep> {
  using S = cvn::cloud::MacroStep;
  static constexpr std::string_view name = "MacroStep";
  static constexpr auto fields =
      std::tuple{field("code", &S::code), field("delay", &S::delay), field("modifiers", &S::modifiers)};
};

template <>
struct base::json::Describe<cvn::cloud::Macro> {
  using M = cvn::cloud::Macro;
  static constexpr std::string_view name = "Macro";
  static constexpr auto fields = std::tuple{field("name", &M::name), field("keys", &M::keys),
                                            field("applyAlt", &M::apply_alt), field("endEnter", &M::end_enter)};
};

template <>
struct base::json::Describe<cvn::cloud::KeyStep> {
  using S = cvn::cloud::KeyStep;
  static constexpr std::string_view name = "KeyStep";
  static constexpr auto fields =
      std::tuple{field("code", &S::code),           field("color", &S::color),         field("layer", &S::layer),
                 field("macro", &S::macro),         field("modifiers", &S::modifiers), field("description", &S::description)};
};
