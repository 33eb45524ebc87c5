// A layer's "keys" and the key records in it, read as an array collected whole and as a JSON text
// holding the list.

#include <gtest/gtest.h>

#include <string>

#include "cvn/cloud/layout.h"

namespace {

using namespace cvn::cloud;
using base::json::Json;
using base::json::dump_compact;
using base::json::to_json;

std::string in_layer(std::string_view keys) {
  return R"({"revision":{"layers":[{"keys":)" + std::string(keys) + "}]}}";
}

// The keys value as a JSON text holding it.
std::string as_text(std::string_view keys) { return Json(std::string(keys)).dump(); }

// The keys as compact JSON, or the error text.
std::string keys_of(std::string_view keys_value) {
  auto r = parse_layout(in_layer(keys_value));
  if (!r) return r.error().text();
  return dump_compact(to_json(r->revision.layers.at(0).keys));
}

TEST(KeyList, Forms) {
  const std::string two = R"([{"customLabel":"A","tappingTerm":200},[{"code":"KC_B"}]])";
  EXPECT_EQ(keys_of("null"), "[]");
  EXPECT_EQ(keys_of("[]"), "[]");
  EXPECT_EQ(keys_of(as_text(two)), keys_of(two));
  EXPECT_NE(keys_of(two).find(R"("customLabel":"A")"), std::string::npos);
  auto none = parse_layout(R"({"revision":{"layers":[{}]}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->revision.layers.at(0).keys.empty());
  auto empty = parse_layout(in_layer("[{}]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->revision.layers.at(0).keys, std::vector<VexaKey>{VexaKey{}});
  auto four = parse_layout(in_layer(R"([[{"code":"A"},{"code":"B"},null,{"code":"D"}]])"));
  ASSERT_TRUE(four.has_value());
  const VexaKey& k = four->revision.layers.at(0).keys.at(0);
  EXPECT_EQ(k.tap->code, "A");
  EXPECT_EQ(k.hold->code, "B");
  EXPECT_FALSE(k.double_tap);
  EXPECT_EQ(k.tap_hold->code, "D");
  EXPECT_FALSE(k.custom_label);
}

// Errors in a collected array are placed after the "keys" value; errors in a text, inside the text.
TEST(KeyList, ErrorTexts) {
  const std::string ten = R"([null,null,null,null,null,null,null,null,null,null])";
  const std::string tap_twice = R"({"tap":{"code":"A"},"tap":{"code":"B"}})";
  struct Case {
    const char* name;
    std::string keys;
    std::string expected;
  };
  const Case cases[] = {
      {"empty text", as_text(""), "EOF while parsing a value at line 1 column 0"},
      {"text holding null", as_text("null"), "invalid type: null, expected a sequence at line 1 column 4"},
      {"text with more after the list", as_text("[] x"), "trailing characters at line 1 column 4"},
      {"text with a line break", as_text("[{},\n 5]"), "invalid type: integer `5`, expected struct VexaKey at line 2 column 2"},
      {"object", "{}", "invalid type: map, expected a sequence at line 1 column 32"},
      {"number", "7", "invalid type: integer `7`, expected a sequence at line 1 column 32"},
      {"boolean", "true", "invalid type: boolean `true`, expected a sequence at line 1 column 35"},
      {"null element", "[null]", "invalid type: null, expected struct VexaKey at line 1 column 37"},
      {"ten elements", "[" + ten + "]",
       "invalid length 10, expected fewer elements in array at line 1 column 84"},
      {"ten elements in a text", as_text("[" + ten + "]"), "trailing characters at line 1 column 48"},
      {"tapping term largest", R"([{"tappingTerm":4294967295}])", "ok"},
      {"tapping term too large", R"([{"tappingTerm":4294967296}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 59"},
      {"tapping term negative", R"([{"tappingTerm":-1}])", "invalid value: integer `-1`, expected u32 at line 1 column 51"},
      {"tapping term fraction", R"([{"tappingTerm":200.5}])",
       "invalid type: floating point `200.5`, expected u32 at line 1 column 54"},
      {"colour a number", R"([{"aurelColor":5}])", "invalid type: integer `5`, expected a string at line 1 column 49"},
      {"emoji null", R"([{"emoji":null}])", "ok"},
      {"tap twice in an array", "[" + tap_twice + "]", "ok"},
      {"tap twice in a text", as_text("[" + tap_twice + "]"), "duplicate field `tap` at line 1 column 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = keys_of(c.keys);
    EXPECT_EQ(got.starts_with("[") ? "ok" : got, c.expected);
  }
  EXPECT_EQ(keys_of("[" + tap_twice + "]").substr(0, 20), R"([{"tap":{"code":"B",)");
}

// Inside "keys" an unknown member counts against the document's depth budget (the array was collected
// whole); elsewhere in a layer, and inside a text, it is skipped however deep.
TEST(KeyList, DepthOfUnknownMembers) {
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  auto in_keys = parse_layout(in_layer(R"([{"extra":)" + deep + "}]"));
  ASSERT_FALSE(in_keys.has_value());
  EXPECT_EQ(in_keys.error().message, "recursion limit exceeded");
  EXPECT_TRUE(parse_layout(R"({"revision":{"layers":[{"extra":)" + deep + "}]}}").has_value());
  EXPECT_TRUE(parse_layout(in_layer(as_text(R"([{"extra":)" + deep + "}]"))).has_value());
}

}  // namespace
