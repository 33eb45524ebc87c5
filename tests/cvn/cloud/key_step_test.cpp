// Key steps, macros and modifiers through both readers of a layer's "keys": the JSON text (read in
// the order of the text, duplicates refused) and the collected array (members in key order, the
// last duplicate kept).

#include <gtest/gtest.h>

#include <string>

#include "cvn/cloud/layout.h"

namespace {

using namespace cvn::cloud;
using base::json::Json;
using base::json::dump_compact;
using base::json::to_json;

// Text passes a layer's keys as a JSON string to be parsed, and Array embeds them as a JSON array.
enum class Reader { Text, Array };

// The tap step of a one-key layer as compact JSON ("null" for none), or the error message without
// its position.
std::string tap_of(std::string_view step, Reader reader) {
  std::string keys = R"([{"tap":)" + std::string(step) + "}]";
  // Json(keys).dump() turns the array text into a quoted JSON string, so parse_layout has to read
  // the keys as text. With Array the raw array is embedded directly.
  if (reader == Reader::Text) keys = Json(keys).dump();
  auto r = parse_layout(R"({"revision":{"layers":[{"keys":)" + keys + "}]}}");
  // message holds the error without its position; text() would add the line and column.
  if (!r) return r.error().message;
  // The tap of the only key in the first layer. A null step dumps as "null".
  return dump_compact(to_json(r->revision.layers.at(0).keys.at(0).tap));
}

// A step with the given members on top of the empty step, as the reply writes it.
std::string step(std::string_view members) {
  // Starts from the default KeyStep's JSON and overwrites only the listed members, so each
  // expectation names just what differs from the defaults.
  Json j = to_json(KeyStep{});
  Json more = Json::parse(std::string("{") + std::string(members) + "}");
  for (auto& [k, v] : more.items()) j[k] = v;
  return dump_compact(j);
}

std::string modifiers(std::string_view set) {
  // The default Modifiers with a single flag set to true.
  Json j = to_json(Modifiers{});
  j[std::string(set)] = true;
  return dump_compact(j);
}

TEST(KeyStepRead, BothReaders) {
  const std::string none_mods = dump_compact(to_json(Modifiers{}));
  const std::string nine = "[true,true,true,true,true,true,true,true,true]";
  struct Case {
    const char* name;
    std::string step;
    std::string text;   // through the text reader
    std::string array;  // through the array reader; empty: the same as text
  };
  // The readers agree except where the fourth field says otherwise. Too many positional elements
  // give "trailing characters" in text but "invalid length" in the array reader. A duplicate
  // member is refused in text, while the array reader keeps the last value. With two bad members,
  // text reports the first in text order and the array reader the first in key order. An integer
  // beyond 64 bits and 1e1 are read as floating point, so they fail as type errors. In the array
  // form, position 0 is code and position 2 is layer, and a modifiers array of [true] sets
  // leftCtrl.
  const Case cases[] = {
      {"code only", R"({"code":"KC_A"})", step(R"("code":"KC_A")"), ""},
      {"empty object", "{}", step(""), ""},
      {"null step", "null", "null", ""},
      {"code null", R"({"code":null})", "invalid type: null, expected a string", ""},
      {"code a number", R"({"code":4})", "invalid type: integer `4`, expected a string", ""},
      {"colour and description null", R"({"color":null,"description":null})", step(""), ""},
      {"description a boolean", R"({"description":true})", "invalid type: boolean `true`, expected a string", ""},
      {"layer 255", R"({"layer":255})", step(R"("layer":255)"), ""},
      {"layer 256", R"({"layer":256})", "invalid value: integer `256`, expected u8", ""},
      {"layer -1", R"({"layer":-1})", "invalid value: integer `-1`, expected u8", ""},
      {"layer 2.0", R"({"layer":2.0})", "invalid type: floating point `2.0`, expected u8", ""},
      {"layer 1e1", R"({"layer":1e1})", "invalid type: floating point `10.0`, expected u8", ""},
      {"layer a string", R"({"layer":"1"})", "invalid type: string \"1\", expected u8", ""},
      {"layer beyond 64 bits", R"({"layer":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u8", ""},
      {"macro null", R"({"macro":null})", step(""), ""},
      {"macro empty", R"({"macro":{}})", step(R"("macro":{"name":null,"keys":[],"applyAlt":false,"endEnter":false})"), ""},
      {"macro keys null", R"({"macro":{"keys":null}})", "invalid type: null, expected a sequence", ""},
      {"macro step null", R"({"macro":{"keys":[null]}})", "invalid type: null, expected struct MacroStep", ""},
      {"macro flag null", R"({"macro":{"applyAlt":null}})", "invalid type: null, expected a boolean", ""},
      {"macro a number", R"({"macro":5})", "invalid type: integer `5`, expected struct Macro", ""},
      {"delay largest", R"({"macro":{"keys":[{"delay":4294967295}]}})",
       step(R"("macro":{"name":null,"keys":[{"code":"","delay":4294967295,"modifiers":null}],"applyAlt":false,"endEnter":false})"),
       ""},
      {"delay too large", R"({"macro":{"keys":[{"delay":4294967296}]}})",
       "invalid value: integer `4294967296`, expected u32", ""},
      {"delay negative", R"({"macro":{"keys":[{"delay":-5}]}})", "invalid value: integer `-5`, expected u32", ""},
      {"delay fraction", R"({"macro":{"keys":[{"delay":10.5}]}})", "invalid type: floating point `10.5`, expected u32", ""},
      {"left shift", R"({"modifiers":{"leftShift":true}})", step(R"("modifiers":)" + modifiers("leftShift")), ""},
      {"no modifier set", R"({"modifiers":{}})", step(R"("modifiers":)" + none_mods), ""},
      {"modifiers null", R"({"modifiers":null})", step(""), ""},
      {"modifier null", R"({"modifiers":{"leftShift":null}})", "invalid type: null, expected a boolean", ""},
      {"modifiers a string", R"({"modifiers":"x"})", "invalid type: string \"x\", expected struct Modifiers", ""},
      {"not a record", "7", "invalid type: integer `7`, expected struct KeyStep", ""},
      {"array form", R"(["KC_A",null,1])", step(R"("code":"KC_A","layer":1)"), ""},
      {"empty array form", "[]", step(""), ""},
      {"modifiers array form", R"({"modifiers":[true]})", step(R"("modifiers":)" + modifiers("leftCtrl")), ""},
      {"macro step array form", R"({"macro":{"keys":[["KC_B",50]]}})",
       step(R"("macro":{"name":null,"keys":[{"code":"KC_B","delay":50,"modifiers":null}],"applyAlt":false,"endEnter":false})"),
       ""},
      {"seven elements", R"(["a",null,null,null,null,null,null])", "trailing characters",
       "invalid length 7, expected fewer elements in array"},
      {"nine modifiers", R"({"modifiers":)" + nine + "}", "trailing characters",
       "invalid length 9, expected fewer elements in array"},
      {"code twice", R"({"code":"A","code":"B"})", "duplicate field `code`", step(R"("code":"B")")},
      {"macro name twice", R"({"macro":{"name":"a","name":"b"}})", "duplicate field `name`",
       step(R"("macro":{"name":"b","keys":[],"applyAlt":false,"endEnter":false})")},
      // The array reader handles members in key order: "layer" before "macro".
      {"two bad members", R"({"macro":5,"layer":"x"})", "invalid type: integer `5`, expected struct Macro",
       "invalid type: string \"x\", expected u8"},
      {"unknown and capitalised members", R"({"Code":"X","x":[1,{"y":[]}],"code":"a"})", step(R"("code":"a")"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tap_of(c.step, Reader::Text), c.text);
    // An empty array field means the Array reader must produce the same result as the Text reader.
    EXPECT_EQ(tap_of(c.step, Reader::Array), c.array.empty() ? c.text : c.array);
  }
}

// In a text a dropped member must still be well-formed JSON, with the position inside the text.
TEST(KeyStepRead, MalformedDroppedMemberInText) {
  // The unknown member "x" holds a trailing comma. The text reader still parses skipped members,
  // so the step fails, and column 17 counts within the keys text rather than the whole layout.
  std::string keys = Json(std::string(R"([{"tap":{"x":[1,],"code":"a"}}])")).dump();
  auto r = parse_layout(R"({"revision":{"layers":[{"keys":)" + keys + "}]}}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "trailing comma at line 1 column 17");
}

}  // namespace
