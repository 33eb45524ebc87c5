/*
 * Tests parse_layout on layout JSON: error texts with line and column, which fault is reported
 * when several exist, records given as objects or as positional arrays, and null against absent
 * for optional and required members. They also check writing back through to_json and dump_compact
 * and that every truncated prefix fails. layout_outcome folds a result into one string so table
 * rows compare plainly. "keys" values take two paths: an embedded text is read as it is parsed,
 * with its own positions, while an array is collected whole first.
 */
#include "cvn/cloud/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using namespace cvn::cloud;
using base::json::dump_compact;
using base::json::to_json;

// For example, nested(3) is "[[[]]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "ok" or the error text, position included.
std::string layout_outcome(std::string_view text) {
  auto r = parse_layout(text);
  // text() includes the line and column, so table rows pin positions too.
  return r ? std::string("ok") : r.error().text();
}

TEST(LayoutRead, EmptyLayout) {
  auto r = parse_layout("{}");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // "{}" gives the default Layout. The dump shows optional members as null, title as "", flags
  // false, lists empty and a revision always present with model "".
  EXPECT_EQ(*r, Layout{});
  EXPECT_EQ(dump_compact(to_json(*r)),
            R"({"hashId":null,"title":"","geometry":null,"privacy":false,"tags":[],"lastRevisionCompiled":false,)"
            R"("isLatestRevision":false,"revision":{"hashId":null,"title":null,"createdAt":null,"model":"",)"
            R"("qmkVersion":null,"qmkUptodate":null,"hasDeletedLayers":false,"md5":null,"hexUrl":null,"zipUrl":null,)"
            R"("layers":[]}})");
}

TEST(LayoutRead, ErrorTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // hashId may be null because it is optional, while a null title, privacy, tags or layers fails.
  // Position is a u8: 255 reads, 256 and -1 fail as values, 1.5 as a type. An unknown member is
  // skipped even when nested, but its syntax is still checked.
  const Case cases[] = {
      {"revision null", R"({"revision":null})", "invalid type: null, expected struct Revision at line 1 column 16"},
      {"tags null", R"({"tags":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {"layers null", R"({"revision":{"layers":null}})", "invalid type: null, expected a sequence at line 1 column 26"},
      {"title null", R"({"title":null})", "invalid type: null, expected a string at line 1 column 13"},
      {"hashId null", R"({"hashId":null})", "ok"},
      {"privacy null", R"({"privacy":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {"privacy a string", R"({"privacy":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {"position 255", R"({"revision":{"layers":[{"position":255}]}})", "ok"},
      {"position 256", R"({"revision":{"layers":[{"position":256}]}})",
       "invalid value: integer `256`, expected u8 at line 1 column 38"},
      {"position -1", R"({"revision":{"layers":[{"position":-1}]}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 37"},
      {"position 1.5", R"({"revision":{"layers":[{"position":1.5}]}})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 38"},
      {"tag name null", R"({"tags":[{"name":null}]})", "invalid type: null, expected a string at line 1 column 21"},
      {"unknown member skipped", R"({"user":{"name":[1,{"x":null}]},"title":"t"})", "ok"},
      {"unknown member malformed", R"({"user":{"name":[1,}]},"title":"t"})", "expected value at line 1 column 20"},
      {"title twice", "{\"title\":\"a\",\n\"title\":\"b\"}", "duplicate field `title` at line 2 column 7"},
      {"nine elements", R"(["h","t",null,false,[],false,false,{},"x"])", "trailing characters at line 1 column 39"},
      {"trailing comma", R"({"title":"t",})", "trailing comma at line 1 column 14"},
      {"second value", R"({"title":"t"} {})", "trailing characters at line 1 column 15"},
      {"trailing byte", R"({"title":"t"}x)", "trailing characters at line 1 column 14"},
      {"trailing white space", "{\"title\":\"t\"} \r\n\t", "ok"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n", "EOF while parsing a value at line 2 column 0"},
      {"cut in an object", R"({"title":"t")", "EOF while parsing an object at line 1 column 12"},
      {"cut in a list", R"({"tags":[{"name":"a"})", "EOF while parsing a list at line 1 column 21"},
      {"no colon", R"({"title" "t"})", "expected `:` at line 1 column 10"},
      {"no comma in an object", R"({"title":"t" "geometry":"g"})", "expected `,` or `}` at line 1 column 14"},
      {"no comma in a list", R"({"tags":[{} {}]})", "expected `,` or `]` at line 1 column 13"},
      {"key not a string", R"({1:2})", "key must be a string at line 1 column 2"},
      {"not a record", "null", "invalid type: null, expected struct Layout at line 1 column 4"},
      {"a string", R"("layout")", "invalid type: string \"layout\", expected struct Layout at line 1 column 8"},
      {"unknown array 200 deep", "{\"config\":" + nested(200) + ",\"title\":\"t\"}", "ok"},
      // A tag in array form whose first field is a list.
      {"list where a tag's id is due", "{\"tags\":" + nested(200) + "}",
       "invalid type: sequence, expected a string at line 1 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout_outcome(c.text), c.expected);
  }
}

// Read as it is parsed: the first fault in the text is the one reported.
TEST(LayoutRead, FirstFaultWins) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Type errors are reported as reading proceeds: a type error before a syntax error wins, and an
  // extra array element after a type error is never reached. The last row shows the same for a key
  // in array form: its fifth field, which must be a string, fails before its tenth element counts
  // as too many.
  const Case cases[] = {
      {"wrong type, then a syntax error", R"({"privacy":"yes","title":})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {"wrong type, then a bad line", "{\"title\":5,\n\"tags\":[{} {}]}",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"wrong type, then trailing characters", R"({"revision":{"model":false}} x)",
       "invalid type: boolean `false`, expected a string at line 1 column 26"},
      {"wrong type, then an extra element", R"(["h",5,null,false,[],false,false,{},"x"])",
       "invalid type: integer `5`, expected a string at line 1 column 6"},
      {"tag with a wrong type, then an extra element", R"({"tags":[["i","h",7,"extra"]]})",
       "invalid type: integer `7`, expected a string at line 1 column 19"},
      {"syntax error, then a wrong type", R"({"tags":[{} {}],"title":5})", "expected `,` or `]` at line 1 column 13"},
      {"malformed skipped member, then a wrong type", R"({"user":{"name":[1,}]},"title":5})",
       "expected value at line 1 column 20"},
      // A "keys" text is read as it is parsed too, its positions within the text.
      {"keys text: wrong type, then a syntax error", R"({"revision":{"layers":[{"keys":"[{\"tap\":5} x"}]}})",
       "invalid type: integer `5`, expected struct KeyStep at line 1 column 9"},
      {"keys text: syntax error, then a wrong type", R"({"revision":{"layers":[{"keys":"[{} {\"tap\":5}]"}]}})",
       "expected `,` or `]` at line 1 column 5"},
      // A "keys" array is collected whole before it is read: its syntax comes first.
      {"keys array: wrong type, then a syntax error", R"({"revision":{"layers":[{"keys":[{"tap":5} {}]}]}})",
       "expected `,` or `]` at line 1 column 43"},
      {"keys array: wrong type, then an extra element",
       R"({"revision":{"layers":[{"keys":[[null,null,null,null,5,null,null,null,null,"x"]]}]}})",
       "invalid type: integer `5`, expected a string at line 1 column 80"},
  };
  // Each row's name appears in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout_outcome(c.text), c.expected);
  }
}

TEST(LayoutRead, PresenceAndForms) {
  auto r = parse_layout(
      R"({"hashId":null,"HashId":"caps","title":"T","geometry":"voyager","privacy":true,)"
      R"("tags":[{"id":"1","hashId":"h","name":"n"},["2"]],"lastRevisionCompiled":true,"isLatestRevision":true,)"
      R"("revision":{"hashId":"r","qmkUptodate":null,"model":"v1","hasDeletedLayers":true,)"
      R"("layers":[{"position":255,"title":"Base","color":null},["lh","b",3,"Fn","#fff"]]}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // hashId is null here, so it is empty; "HashId" is a different key and is ignored.
  EXPECT_FALSE(r->hash_id);  // a capitalised key is another key
  EXPECT_EQ(r->title, "T");
  EXPECT_EQ(r->geometry, "voyager");
  EXPECT_TRUE(r->privacy);
  ASSERT_EQ(r->tags.size(), 2u);
  EXPECT_EQ(r->tags[1].id, "2");
  // The tag ["2"] fills only id; the missing name defaults to "".
  EXPECT_EQ(r->tags[1].name, "");
  EXPECT_TRUE(r->last_revision_compiled && r->is_latest_revision);
  EXPECT_EQ(r->revision.hash_id, "r");
  // A null qmkUptodate leaves the optional empty, while an explicit false (checked below) holds
  // false.
  EXPECT_FALSE(r->revision.qmk_uptodate);
  EXPECT_EQ(r->revision.model, "v1");
  EXPECT_TRUE(r->revision.has_deleted_layers);
  ASSERT_EQ(r->revision.layers.size(), 2u);
  EXPECT_EQ(r->revision.layers[0].position, 255);
  EXPECT_FALSE(r->revision.layers[0].color);
  // A layer in array form takes hashId, builtIn, position, title and color in that order.
  EXPECT_EQ(r->revision.layers[1].hash_id, "lh");
  EXPECT_EQ(r->revision.layers[1].built_in, "b");
  EXPECT_EQ(r->revision.layers[1].position, 3);
  EXPECT_EQ(r->revision.layers[1].color, "#fff");

  // A two-element array form fills hashId and title; every later field keeps its default,
  // including the revision.
  auto two = parse_layout(R"(["h","t"])");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->hash_id, "h");
  EXPECT_EQ(two->title, "t");
  EXPECT_EQ(two->revision, Revision{});

  auto up = parse_layout(R"({"revision":{"qmkUptodate":false}})");
  ASSERT_TRUE(up.has_value());
  // Comparing the optional with false checks that it holds a value and that the value is false.
  EXPECT_EQ(up->revision.qmk_uptodate, false);
}

// The reply the interface draws from: every member of every record, absent values as null.
TEST(LayoutWrite, EveryMemberInOrder) {
  // "zzz" is dropped. The key step's macro key ["KC_B",5,{}] is in array form (code, delay,
  // modifiers), and modifiers [true] sets only leftCtrl.
  auto r = parse_layout(
      R"({"title":"T","zzz":1,"revision":{"layers":[{"title":"Base","keys":[{}, {"tap":{"code":"KC_A",)"
      R"("macro":{"keys":[["KC_B",5,{}]]},"modifiers":[true]},"tappingTerm":200}]},{"title":"Empty"}]}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Every member is written even when absent, as null. A layer with no keys writes "keys":[].
  EXPECT_EQ(dump_compact(to_json(r->revision.layers)),
            R"([{"hashId":null,"builtIn":null,"position":0,"title":"Base","color":null,"keys":[)"
            R"({"tap":null,"hold":null,"doubleTap":null,"tapHold":null,"customLabel":null,"aurelColor":null,)"
            R"("icon":null,"emoji":null,"tappingTerm":null},)"
            R"({"tap":{"code":"KC_A","color":null,"layer":null,"macro":{"name":null,"keys":[{"code":"KC_B","delay":5,)"
            R"("modifiers":{"leftCtrl":false,"leftShift":false,"leftAlt":false,"leftGui":false,"rightCtrl":false,)"
            R"("rightShift":false,"rightAlt":false,"rightGui":false}}],"applyAlt":false,"endEnter":false},)"
            R"("modifiers":{"leftCtrl":true,"leftShift":false,"leftAlt":false,"leftGui":false,"rightCtrl":false,)"
            R"("rightShift":false,"rightAlt":false,"rightGui":false},"description":null},"hold":null,"doubleTap":null,)"
            R"("tapHold":null,"customLabel":null,"aurelColor":null,"icon":null,"emoji":null,"tappingTerm":200}]},)"
            R"({"hashId":null,"builtIn":null,"position":0,"title":"Empty","color":null,"keys":[]}])");
  // What is written reads back to the same layout.
  auto again = parse_layout(dump_compact(to_json(*r)));
  // Output reads back equal, so every written member has a form the reader accepts.
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *r);
}

// Every prefix of a layout gives a layout or an error, never a crash.
TEST(LayoutRead, Truncation) {
  const std::string doc =
      R"({"hashId":"h","title":"T\u00e9","tags":[["1","h","n"]],"revision":{"layers":[{"position":1,"keys":)"
      R"("[{\"tap\":{\"code\":\"KC_A\",\"macro\":{\"keys\":[[\"KC_B\",1]]}}}]"},{"keys":[{"hold":["KC_C",null,2]}]}]}})";
  ASSERT_TRUE(parse_layout(doc).has_value());
  for (size_t n = 0; n < doc.size(); ++n) {
    // Each prefix is copied into its own buffer of exactly n bytes, so any read past n falls
    // outside that allocation. n = 0 is included.
    auto cut = std::make_unique<char[]>(n);
    std::copy_n(doc.data(), n, cut.get());
    // Every proper prefix must fail; the full document alone reads.
    EXPECT_FALSE(parse_layout(std::string_view(cut.get(), n)).has_value()) << n;
  }
}

}  // namespace
