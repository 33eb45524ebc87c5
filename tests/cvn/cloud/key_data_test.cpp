/*
 * Tests read_key_data, which turns key-data JSON text into a document plus lookup tables (by_code,
 * by_category) and a built-in alias map. Read tests reduce each result to "ok" or the error text,
 * which carries a line and column. Write tests dump the document back through to_json to show that
 * defaults are filled in, null members are written out and unknown members are dropped. Keys and
 * categories are accepted either as objects or as positional arrays.
 */
#include "cvn/cloud/key_data.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace cvn::cloud;
using base::json::dump_compact;
using base::json::to_json;

// Collapses a result to one string, "ok" or the error text, so each case compares a single value.
std::string outcome(std::string_view text) {
  auto r = read_key_data(text);
  return r ? std::string("ok") : r.error().text();
}

// A key with every member at its default, in the writer's member order: empty strings, null for
// optional members, 0 for the category id and false for every flag.
const char* const kEmptyKey =
    R"({"code":"","label":"","glyph":null,"tag":null,"description":null,"key_category_id":0,"os":null,)"
    R"("params":null,"deleted":false,"modifiable":false,"tap":false,"hold":false,"doubleTap":false,"tapHold":false})";

TEST(KeyDataRead, EmptyForms) {
  // An empty object, an empty array and whitespace around "{}" all read as an empty document.
  for (const char* text : {"{}", "[]", " {} \n"}) {
    SCOPED_TRACE(text);
    auto r = read_key_data(text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(dump_compact(to_json(r->document)), R"({"keys":[],"categories":[]})");
  }
  // An empty key object gets every default. The category [7] is positional: 7 fills id, and code
  // and name stay empty.
  auto key = read_key_data(R"({"keys":[{}],"categories":[[7]]})");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(dump_compact(to_json(key->document)),
            std::string(R"({"keys":[)") + kEmptyKey + R"(],"categories":[{"id":7,"code":"","name":""}]})");
}

// Read as it is parsed: the first fault in the text is the one reported.
TEST(KeyDataRead, FirstFaultWins) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Each case holds two faults and expects only the first one in the text. In the first case, the
  // integer at column 18 is reported even though the categories array is never closed.
  const Case cases[] = {
      {"wrong type, then a syntax error", R"({"keys":[{"code":5}],"categories":[})",
       "invalid type: integer `5`, expected a string at line 1 column 18"},
      {"wrong type, then an extra element", R"({"categories":[[1,"c",7,"extra"]]})",
       "invalid type: integer `7`, expected a string at line 1 column 23"},
      {"syntax error, then a wrong type", R"({"keys":[{"code":"a"} {"code":5}]})",
       "expected `,` or `]` at line 1 column 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

TEST(KeyDataRead, ErrorTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Optional members such as glyph and max_layers accept null, while required strings, sequences
  // and flags refuse it. key_category_id takes integers from 0 to 4294967295 only, so -1,
  // 4294967296 and 1.0 fail. max_layers stops at 255. An unknown member is skipped even when
  // nested 200 arrays deep. A positional key with one element too many fails at the extra element.
  const Case cases[] = {
      {"code null", R"({"keys":[{"code":null}]})", "invalid type: null, expected a string at line 1 column 21"},
      {"glyph null", R"({"keys":[{"glyph":null}]})", "ok"},
      {"keys null", R"({"keys":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {"category id largest", R"({"keys":[{"key_category_id":4294967295}]})", "ok"},
      {"category id too large", R"({"keys":[{"key_category_id":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {"category id negative", R"({"keys":[{"key_category_id":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {"category id 1.0", R"({"keys":[{"key_category_id":1.0}]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 31"},
      {"max layers 255", R"({"keys":[{"params":{"max_layers":255}}]})", "ok"},
      {"max layers 256", R"({"keys":[{"params":{"max_layers":256}}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 36"},
      {"max layers null", R"({"keys":[{"params":{"max_layers":null}}]})", "ok"},
      {"os a string", R"({"keys":[{"os":"x"}]})", "invalid type: string \"x\", expected struct OsLabels at line 1 column 18"},
      {"labels a number", R"({"keys":[{"os":{"win":1}}]})", "invalid type: integer `1`, expected struct Labels at line 1 column 23"},
      {"flag null", R"({"keys":[{"deleted":null}]})", "invalid type: null, expected a boolean at line 1 column 24"},
      {"category name null", R"({"categories":[{"name":null}]})", "invalid type: null, expected a string at line 1 column 27"},
      {"code twice", R"({"keys":[{"code":"a","code":"b"}]})", "duplicate field `code` at line 1 column 27"},
      {"fifteen elements", R"({"keys":[["c","l",null,null,null,0,null,null,false,false,false,false,false,false,1]]})",
       "trailing characters at line 1 column 82"},
      {"trailing byte", "{} x", "trailing characters at line 1 column 4"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Document at line 1 column 1"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"unknown member deep", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

// The unknown "extra" member is dropped. An os object with only osx gets null for the other
// platforms, and glyph inside it defaults to null. params gets max_layers as null.
TEST(KeyDataWrite, WholeRecordsWithNulls) {
  auto r = read_key_data(
      R"({"keys":[{"code":"KC_A","label":"A","extra":1,"os":{"osx":{"label":"a"}},"params":{"layer":"1"},"tap":true}],)"
      R"("categories":[{"id":2,"code":"basic","name":"Basic"}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(dump_compact(to_json(r->document)),
            R"({"keys":[{"code":"KC_A","label":"A","glyph":null,"tag":null,"description":null,"key_category_id":0,)"
            R"("os":{"linux":null,"osx":{"label":"a","glyph":null},"win":null,"others":null},)"
            R"("params":{"layer":"1","max_layers":null},"deleted":false,"modifiable":false,"tap":true,"hold":false,)"
            R"("doubleTap":false,"tapHold":false}],"categories":[{"id":2,"code":"basic","name":"Basic"}]})");
}

// Duplicate codes and ids are all kept in the document, but each table points at the last
// position. "A" appears at 0 and 2 and maps to 2. The empty key has code "" and sits at position
// 3.
TEST(KeyDataTables, LastPositionWins) {
  auto r = read_key_data(
      R"({"keys":[{"code":"A","label":"1"},{"code":"B"},{"code":"A","label":"2"},{}],)"
      R"("categories":[{"id":3,"name":"x"},{"id":3,"name":"y"}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->document.keys.size(), 4u);
  EXPECT_EQ(r->by_code.at("A"), 2u);
  EXPECT_EQ(r->by_code.at("B"), 1u);
  EXPECT_EQ(r->by_code.at(""), 3u);
  EXPECT_EQ(r->document.categories.size(), 2u);
  EXPECT_EQ(r->by_category.at(3), 1u);
}

TEST(KeyDataTables, BuiltInAliases) {
  // The aliases come from the built-in text, not the input: even "{}" yields 274 of them.
  EXPECT_EQ(alias_text().size(), 6996u);
  auto r = read_key_data("{}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->aliases.size(), 274u);
  const std::pair<const char*, const char*> named[] = {
      {"KC_BSPC", "KC_BSPACE"}, {"KC_SCLN", "KC_SCOLON"},   {"KC_LEFT_GUI", "KC_LGUI"},     {"KC_LANGUAGE_1", "KC_LANG1"},
      {"QK_BOOT", "RESET"},     {"QK_DYNAMIC_TAPPING_TERM_UP", "DT_UP"},                    {"CW_TOGG", "CAPS_WORD"},
      {"EE_CLR", "EEP_RST"},    {"AS_TOGG", "KC_ASTG"},      {"DM_PLY1", "DYN_MACRO_PLAY1"}, {"SE_ARNG", "SE_AA"},
      {"BE_AMPR", "BE_AMP"},    {"NRW_BSLS", "NRW_ACUT_MAC"}, {"CA_QUOT", "CSA_APOS"},       {"S(SE_LBRC)", "SE_LCBR_MAC"},
      {"ALGR(KC_SPC)", "CSA_NBSP"},
  };
  // at() throws on a missing name, which fails the test. The second loop checks that no alias
  // target is itself an alias name.
  for (const auto& [name, other] : named) EXPECT_EQ(r->aliases.at(name), other) << name;
  // One name for one key: no alias leads to another alias.
  for (const auto& [name, other] : r->aliases) EXPECT_FALSE(r->aliases.contains(other)) << name;
}

}  // namespace
