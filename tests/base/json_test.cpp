/*
 * Tests base::json reading and writing on two described structs and a described enum. The Describe
 * and DescribeEnum specializations give names, field order and field flags; from_text, parse, read
 * and from_value turn text or trees into these types, and to_json, to_text, dump_compact and
 * dump_file turn them back into text. Reading is checked against exact error texts, including
 * their line and column, and against depth limits with and without marking too-deep parts,
 * duplicate keys, truncated input and the array (element) form of a struct. Writing is checked for
 * field order, omitted fields, float text, escaping, and byte-for-byte agreement between to_text
 * and the tree writers.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using namespace base::json;

// Read and written only as the names listed in its DescribeEnum. An unknown name fails with a
// message that lists every name.
enum class Color { Red, Green, Blue };

// The element form {"level":3} reads without tag or note, so only the kRequired field has to be
// present.
struct Inner {
  uint8_t level = 0;
  std::string tag;
  std::optional<std::string> note;
};

// No field is required, so "{}" reads. In array form the four elements follow the field order in
// Describe<Outer>.
struct Outer {
  std::optional<Inner> inner;
  std::vector<uint16_t> ids;
  std::optional<Color> color;
  bool flag = false;
};

}  // namespace

// These specializations stand outside the anonymous namespace, because a specialization has to be
// declared in a scope that encloses the template's own namespace.
template <>
struct base::json::DescribeEnum<Color> {
  static constexpr std::string_view name = "Color";
  // The order here is the order of the names in the "expected one of `red`, `green`, `blue`" text.
  static constexpr std::array variants{
      std::pair{Color::Red, std::string_view{"red"}},
      std::pair{Color::Green, std::string_view{"green"}},
      std::pair{Color::Blue, std::string_view{"blue"}},
  };
};

template <>
struct base::json::Describe<Inner> {
  // This name appears in length errors such as "expected struct Inner with 3 elements".
  static constexpr std::string_view name = "Inner";
  // The tuple order is both the order fields are written and the element order in array form.
  // kSkipIfNone drops a nullopt note when writing: {"level":2,"tag":"t"} has no "note" key.
  static constexpr auto fields = std::tuple{
      field("level", &Inner::level, kRequired),
      field("tag", &Inner::tag),
      field("note", &Inner::note, kSkipIfNone),
  };
};

template <>
struct base::json::Describe<Outer> {
  static constexpr std::string_view name = "Outer";
  // color has no kSkipIfNone flag, so a nullopt color is written as "color":null instead of being
  // left out.
  static constexpr auto fields = std::tuple{
      field("inner", &Outer::inner),
      field("ids", &Outer::ids),
      field("color", &Outer::color),
      field("flag", &Outer::flag),
  };
};

namespace {

// Reduces a read to one string, "ok" or the full error text, so that each case can be compared
// with a single EXPECT_EQ.
std::string read_error(std::string_view text) {
  auto r = from_text<Outer>(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(JsonRead, ErrorTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Columns are 1-based and mark the last byte read of the offending token. In {"flag":"true"},
  // column 14 is the closing quote of "true"; in {"ids":[70000]}, column 13 is the last 0; an
  // empty document gives column 0. In the too-long element form, column 21 is the fifth element,
  // 1.
  const Case cases[] = {
      {"empty object", "{}", "ok"},
      {"unknown key skipped", R"({"x":[1,{"y":null}],"flag":true})", "ok"},
      {"wrong type", R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {"null for a plain field", R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {"integer out of range", R"({"ids":[70000]})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {"negative integer", R"({"ids":[-1]})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {"fraction", R"({"ids":[1.5]})", "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {"duplicate key", "{\"flag\":true,\n\"flag\":false}", "duplicate field `flag` at line 2 column 6"},
      {"unknown variant", R"({"color":"pink"})", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 15"},
      {"variant as object", R"({"color":{"blue":null}})", "ok"},
      {"variant object with value", R"({"color":{"blue":1}})", "invalid type: integer `1`, expected unit variant at line 1 column 18"},
      {"missing required", R"({"inner":{"tag":"a"}})", "missing field `level` at line 1 column 20"},
      {"element form", R"([{"level":3},[1,2],"red",true])", "ok"},
      {"element form too long", "[null,[],null,false,1]", "invalid length 5, expected struct Outer with 4 elements at line 1 column 21"},
      {"element form missing required", R"({"inner":[]})", "invalid length 0, expected struct Inner with 3 elements at line 1 column 11"},
      {"not a record", "null", "invalid type: null, expected struct Outer at line 1 column 4"},
      {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
      {"trailing whitespace", "{} \n\t\r", "ok"},
      {"empty document", "", "EOF while parsing a value at line 1 column 0"},
      {"unterminated object", "{\"flag\":true", "EOF while parsing an object at line 1 column 12"},
      // Only whitespace may stand around the value; a byte-order mark is a stray character.
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"byte-order mark alone", "\xEF\xBB\xBF", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.text), c.expected);
  }
}

// Read as it is parsed: the first fault in the text is the one reported, from text and tree alike.
TEST(JsonRead, FirstFaultWins) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // For [null,[],"pink",false,1] the bad variant at column 15 comes before the extra element at
  // column 21. The length fault never gets reported, because reading stops at the first fault.
  const Case cases[] = {
      {"wrong type, then a syntax error", R"({"flag":"x","ids":[1 2]})",
       "invalid type: string \"x\", expected a boolean at line 1 column 11"},
      {"wrong type, then trailing characters", R"({"ids":[-1]} x)",
       "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {"wrong type, then an extra element", R"([null,[],"pink",false,1])",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 15"},
      {"syntax error, then a wrong type", R"({"ids":[1 2],"flag":"x"})", "expected `,` or `]` at line 1 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.text), c.expected);
  }
  // A tree read in document order too: the element's fault before the array's length.
  const std::string text = R"([null,[],"pink",false,1])";
  // The tree keeps offsets into the text, and Context(text) turns them into a line and column. So
  // a tree read reports the same position as a direct read.
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(read<Outer>(*doc, Context(text)).error().text(),
            "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 15");
}

TEST(JsonRead, DepthLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Nesting levels are counted from 1, so 127 nested arrays parse and the 128th '[' goes past the
  // limit.
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Skipped values count too.
  auto skipped = from_text<Outer>("{\"x\":" + nested(127) + "}");
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
}

// Marking instead of failing: the parse succeeds, the too-deep part is dropped, and reading any
// value that holds it fails with the same text, whatever type is asked for.
TEST(JsonRead, TooDeepPartsMarked) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // With marking, a part deeper than max_depth is dropped instead of failing the whole parse. The
  // too_deep flag is then set on the value that held it and on every value above it, up to the
  // document.
  const ParseOptions mark{.max_depth = 127, .mark_too_deep = true};
  struct Case {
    const char* name;
    std::string text;
    bool deep;
  };
  const Case cases[] = {
      {"at the limit", "{\"a\":" + nested(126) + "}", false},
      {"one level more", "{\"a\":" + nested(127) + "}", true},
      {"20,000 levels", "{\"a\":" + nested(20000) + ",\"b\":1}", true},
      {"objects", "{\"a\":" + [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "{\"k\":";
         return s + "1" + std::string(300, '}');
       }() + "}",
       true},
      {"scalars and keys inside the cut", "{\"a\":[" + nested(130).insert(130, "1,\"x\",{\"y\":null}") + "]}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse(c.text, mark);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    const Value* a = doc->member("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->too_deep, c.deep);
    EXPECT_EQ(doc->too_deep, c.deep);
    if (c.deep) {
      // Every target type fails with the same text. This holds for a generic Json, a vector and a
      // struct that only contains the cut part.
      EXPECT_EQ(from_value<Json>(*a).error().text(), "recursion limit exceeded");
      EXPECT_EQ(from_value<std::vector<Json>>(*a).error().text(), "recursion limit exceeded");
      EXPECT_EQ(from_value<Outer>(*doc).error().text(), "recursion limit exceeded");
      // .message is compared here, not text(), because a read with a Context would add a position
      // to the text.
      EXPECT_EQ(read<Outer>(*doc, Context(c.text)).error().message, "recursion limit exceeded");
    } else {
      EXPECT_TRUE(from_value<Json>(*a).has_value());
    }
    // Without marking the same text fails as a whole.
    EXPECT_EQ(parse(c.text).has_value(), !c.deep);
  }
  // A sibling after the cut is kept.
  auto doc = parse("{\"a\":" + nested(20000) + ",\"b\":1}", mark);
  ASSERT_TRUE(doc.has_value());
  // "b" comes after 20,000 dropped levels and is still there. The parser scans past the cut part
  // rather than stopping at it.
  EXPECT_EQ(from_value<int>(*doc->member("b")).value(), 1);
}

TEST(JsonRead, ValuesAndUnicode) {
  auto r = from_text<Outer>(R"({"inner":{"level":255,"tag":"\u00e9\ud83d\ude00\n","note":null},"ids":[0,65535],"color":"green"})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->inner->level, 255);
  EXPECT_EQ(r->inner->tag, "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_FALSE(r->inner->note);
  EXPECT_EQ(r->ids, (std::vector<uint16_t>{0, 65535}));
  EXPECT_EQ(r->color, Color::Green);
  // The raw byte 0xFF inside a JSON string is not UTF-8, so the read fails.
  EXPECT_FALSE(from_text<Outer>("{\"inner\":{\"level\":1,\"tag\":\"\xff\"}}").has_value());
}

TEST(JsonRead, FromValueHasNoPosition) {
  auto doc = parse(R"({"flag":"true"})");
  ASSERT_TRUE(doc.has_value());
  // from_value has no source text, so its errors have no "at line ... column ..." suffix.
  auto r = from_value<bool>(*doc->member("flag"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid type: string \"true\", expected a boolean");
  // Converts between the tree Value and the library's Json type in both directions. Member order
  // and number kinds survive the round trip.
  auto v = Value::from_json(Json::parse(R"({"a":[1,-2,2.5,"s",null,true]})"));
  EXPECT_EQ(v.to_json().dump(), R"({"a":[1,-2,2.5,"s",null,true]})");
}

// Every prefix of a document gives a value or an error, never a crash.
TEST(JsonRead, Truncation) {
  const std::string doc = R"({"inner":{"level":7,"tag":"a\"b\u00e9","note":"n"},"ids":[1,2,3],"color":{"red":null},"flag":true})";
  ASSERT_TRUE(from_text<Outer>(doc).has_value());
  // Every proper prefix, including the empty one, is incomplete and has to fail. A prefix that
  // produced a value, or crashed, would fail this test.
  for (size_t n = 0; n < doc.size(); ++n) {
    // The cut in a buffer of exactly its size: a read past it is a read past the buffer.
    auto cut = std::make_unique<char[]>(n);
    std::copy_n(doc.data(), n, cut.get());
    // The string_view has no terminator. The parser has to stop at n bytes rather than at a NUL.
    auto r = from_text<Outer>(std::string_view(cut.get(), n));
    EXPECT_FALSE(r.has_value()) << n;
  }
}

TEST(JsonWrite, FieldOrderAndOmissions) {
  Outer o;
  o.inner = Inner{2, "t", std::nullopt};
  o.ids = {5};
  // Fields are written in Describe order. The nullopt note is omitted and the nullopt color is
  // written as null.
  EXPECT_EQ(dump_compact(to_json(o)), R"({"inner":{"level":2,"tag":"t"},"ids":[5],"color":null,"flag":false})");
  // dump_file indents by two spaces, puts ": " after each key and adds no final newline.
  EXPECT_EQ(dump_file(to_json(o)),
            "{\n  \"inner\": {\n    \"level\": 2,\n    \"tag\": \"t\"\n  },\n  \"ids\": [\n    5\n  ],\n"
            "  \"color\": null,\n  \"flag\": false\n}");
  EXPECT_EQ(dump_file(Json::parse(R"({"a":[],"b":{},"c":"\u0001\u007f\"\\\b\f"})")),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": \"\\u0001\x7f\\\"\\\\\\b\\f\"\n}");
  // A byte that is no UTF-8, in a key or a text, is written as U+FFFD in both forms.
  EXPECT_EQ(dump_file(Json{{"k\xff", "a\xc3"}}), "{\n  \"k\xef\xbf\xbd\": \"a\xef\xbf\xbd\"\n}");
  EXPECT_EQ(dump_compact(Json{{"k\xff", "a\xc3"}}), "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd\"}");
}

}  // namespace

namespace {

TEST(JsonWrite, FloatsInTheirShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;  // Python's repr of the same double
  };
  // Whole numbers keep ".0", 1e15 is written in full while 1e16 switches to an exponent, and
  // values below 1e-4 use an exponent. Exponents carry a sign and at least two digits. Infinity
  // and NaN have no JSON form and are written as null.
  const Case cases[] = {
      {269.4123757046045, "269.4123757046045"},
      {60.0, "60.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {-2.5e-07, "-2.5e-07"},
      {6.666666666666667, "6.666666666666667"},
      {123456789012345.6, "123456789012345.6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1, "0.1"},
      {-200.0, "-200.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_float(c.value), c.text);
    EXPECT_EQ(dump_compact(Json::array({c.value})), std::string("[") + c.text + "]");
    EXPECT_EQ(dump_file(Json{{"x", c.value}}), std::string("{\n  \"x\": ") + c.text + "\n}");
    if (std::isfinite(c.value)) {
      // strtod reading each text back to the same double shows that the shortest form loses
      // nothing.
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
  }
}

// Written straight to text, a value has the bytes of its tree; with no float in it, those are also
// the bytes of the library's own writer.
TEST(JsonWrite, TextHasTheTreesBytes) {
  // Besides control characters and quotes, the list includes invalid UTF-8 and a cut three-byte
  // sequence. Both writers have to replace those bytes with U+FFFD in the same way.
  const std::string texts[] = {"",     "plain words",        "quote \" and back\\slash", "\b\f\n\r\t",
                               "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac", "bad \xff\xfe utf-8", "cut \xe2\x82"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    Outer o;
    o.inner = Inner{255, t, t};
    o.ids = {0, 1, 65535};
    o.color = Color::Blue;
    o.flag = true;
    const Json tree = to_json(o);
    EXPECT_EQ(to_text(o), dump_compact(tree));
    // The library dump is called compact (indent -1), without ASCII escaping, and with bad UTF-8
    // replaced. This is the configuration to_text has to match byte for byte.
    EXPECT_EQ(to_text(o), tree.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(to_text(t), Json(t).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // static_cast<Color>(9) names no listed variant. Only agreement between to_text and the tree
  // writer is checked for it, not any particular text.
  const std::vector<Outer> others = {Outer{}, Outer{Inner{}, {}, static_cast<Color>(9), false},
                                     Outer{std::nullopt, {7}, Color::Red, true}};
  for (const Outer& o : others) EXPECT_EQ(to_text(o), dump_compact(to_json(o)));
  const std::vector<std::optional<int64_t>> numbers = {std::numeric_limits<int64_t>::min(), -1, std::nullopt, 0,
                                                       std::numeric_limits<int64_t>::max()};
  // The int64 extremes are written in full, and nullopt elements become null.
  EXPECT_EQ(to_text(numbers), "[-9223372036854775808,-1,null,0,9223372036854775807]");
  EXPECT_EQ(to_text(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // Floats are compared against dump_compact, not against the library's dump. As the comment above
  // says, the library writer matches only when no float is present.
  EXPECT_EQ(to_text(std::vector<double>{60.0, 1e-05, -0.0}), dump_compact(Json::array({60.0, 1e-05, -0.0})));
  const Json any = Json::parse(R"({"a":[1,-2,2.5,"s\u00e9",null,true,{}],"b":{"c":[]}})");
  EXPECT_EQ(to_text(any), dump_compact(any));
  EXPECT_EQ(to_text(any), any.dump());
}

// A control character alone (nothing else in its text calls for escaping) is still escaped by
// every writer, so what is written reads back.
TEST(JsonWrite, LoneControlCharacterReadsBack) {
  struct Row {
    const char* name;
    std::string text;
    const char* escaped;
  };
  const Row rows[] = {
      {"unit separator", "\x1f", R"("\u001f")"},
      {"start of heading", "\x01", R"("\u0001")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const std::string& written : {dump_compact(Json(r.text)), to_text(r.text)}) {
      EXPECT_EQ(written, r.escaped);
      auto back = from_text<std::string>(written);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, r.text);
    }
    Outer o;
    o.inner = Inner{1, r.text, r.text};
    // The whole struct is checked the same way through all three writers, including the indented
    // file form.
    for (const std::string& written : {to_text(o), dump_compact(to_json(o)), dump_file(to_json(o))}) {
      auto back = from_text<Outer>(written);
      ASSERT_TRUE(back) << back.error().text() << "\n" << written;
      EXPECT_EQ(back->inner->tag, r.text);
      EXPECT_EQ(back->inner->note, r.text);
    }
  }
}

TEST(JsonRead, LastDuplicateWinsOnlyWhenAsked) {
  const std::string doc = R"({"level":1,"tag":"a","level":7,"x":{"k":1,"k":[2]}})";
  auto strict = from_text<Inner>(doc);
  ASSERT_FALSE(strict.has_value());
  // Strict reading rejects the second "level". Column 28 is that key's closing quote.
  EXPECT_EQ(strict.error().text(), "duplicate field `level` at line 1 column 28");

  ParseOptions options;
  // With last_duplicate_wins, a repeated key keeps its first position but takes the later value.
  // That leaves three members, with "level" first holding 7, and x.k holding only the array.
  options.last_duplicate_wins = true;
  auto tree = parse(doc, options);
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->members.size(), 3u);
  EXPECT_EQ(tree->members[0].first, "level");
  EXPECT_EQ(tree->members[0].second.uint_value, 7u);
  EXPECT_EQ(tree->members[2].second.members.size(), 1u);
  EXPECT_EQ(tree->members[2].second.members[0].second.kind, Value::Kind::Array);
  auto inner = from_value<Inner>(*tree);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->level, 7);
  EXPECT_EQ(inner->tag, "a");
}

}  // namespace

namespace {

// Syntax errors are worded and placed as a streaming reader reports them: at the offending byte.
TEST(JsonRead, SyntaxErrorTexts) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Each error is placed at the byte that made it: ']' after a trailing comma, the '2' of "[1 2]",
  // and the last byte read when the input ends.
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 , }", "trailing comma at line 1 column 10"},
      {"[[],\n]", "trailing comma at line 2 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,\"b\"}", "expected `:` at line 1 column 11"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,]", "expected value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[tru", "EOF while parsing a value at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

// Parsed with marks, a part nested too deep fails only where something reads it: an unknown member
// is skipped however deep it goes.
TEST(JsonRead, TooDeepFailsOnlyWhereRead) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const ParseOptions mark{.max_depth = 127, .mark_too_deep = true};
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Under marking, an unknown member is skipped whatever its depth. A u16 element meets '[' at
  // column 9 and fails on the type without going into the list.
  const Case cases[] = {
      {"unknown member 200 deep", "{\"x\":" + nested(200) + ",\"flag\":true}", "ok"},
      // A scalar field is not entered: what it finds is a sequence.
      {"scalar field holding a deep list", "{\"ids\":[" + nested(200) + "]}",
       "invalid type: sequence, expected u16 at line 1 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_text<Outer>(c.text, mark);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expected);
  }
  // Lists entered down to the limit fail where it is passed.
  auto lists = from_text<std::vector<std::vector<std::vector<Json>>>>("[[" + nested(200) + "]]", mark);
  ASSERT_FALSE(lists.has_value());
  EXPECT_EQ(lists.error().text(), "recursion limit exceeded at line 1 column 128");
  // A generic value holding a cut part fails where the cut is.
  std::string text = "{\"a\":[1," + nested(130) + "]}";
  auto doc = parse(text, mark);
  ASSERT_TRUE(doc.has_value());
  auto j = read<Json>(*doc->member("a"), Context(text));
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().text(), "recursion limit exceeded at line 1 column 134");
}

TEST(JsonRead, SortedMembersLastDuplicateWins) {
  auto doc = parse(R"({"b":1,"a":{"z":1,"y":2,"z":3},"b":[{"d":0,"c":[]}],"\u00e9":0,"Z":0})");
  ASSERT_TRUE(doc.has_value());
  // Keys are sorted by byte value, so "Z" comes before "a" and "é" comes last. Sorting goes into
  // nested objects and arrays, and for a duplicated key the last value is kept (z:3, and b as the
  // array).
  sort_members(*doc);
  EXPECT_EQ(dump_compact(doc->to_json()), R"({"Z":0,"a":{"y":2,"z":3},"b":[{"c":[],"d":0}],"é":0})");
  // key_offsets is kept parallel to members through the sort.
  EXPECT_EQ(doc->members.size(), doc->key_offsets.size());
}

TEST(JsonRead, LongArrayStyles) {
  struct Case {
    const char* name;
    LongArray style;
    std::string expected;
  };
  const std::string text = "[null,[],null,false,\n  \"extra\"]";
  const Case cases[] = {
      {"named length", LongArray::NamedLength, "invalid length 5, expected struct Outer with 4 elements at line 2 column 9"},
      {"trailing characters", LongArray::TrailingCharacters, "trailing characters at line 2 column 3"},
      {"fewer elements", LongArray::FewerElements, "invalid length 5, expected fewer elements in array at line 2 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_text<Outer>(text, {}, ReadStyle{c.style});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.expected);
  }
  // A value read after it was collected: every error where the collecting stopped.
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value());
  // Context::fixed places every error at the given offset, here doc->end. Column 10 is the final
  // ']', where the collecting stopped.
  auto r = read<Outer>(*doc, Context::fixed(text, doc->end, ReadStyle{LongArray::FewerElements}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid length 5, expected fewer elements in array at line 2 column 10");
}

}  // namespace
