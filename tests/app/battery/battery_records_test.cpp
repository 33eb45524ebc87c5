// Battery records: their compact JSON, the readers' rules, the session ids and the two files.

#include <gtest/gtest.h>

#include "app/battery/battery.h"
#include "base/file.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write;

Session first_summary() {
  Session s;
  s.id = "1956066d5e2";
  s.transport = SessionTransport::Usb;
  s.deviceName = "Wireless Pellion";
  s.startedAt = 1741079107042;
  return s;
}

// Each expected string pins the exact compact bytes: the key order, unset optional fields left
// out, and sampleCount written even when it is 0.
TEST(BatteryRecords, WrittenBytes) {
  EXPECT_EQ(serialize_session(first_summary()),
            R"({"id":"1956066d5e2","transport":"usb","deviceName":"Wireless Pellion","startedAt":1741079107042,"sampleCount":0})");

  Session full = first_summary();
  full.transport = SessionTransport::Ble;
  // The quote and the line feed in the name check that both come out escaped inside the JSON
  // string.
  full.deviceName = "a \"quoted\"\nname";
  full.endedAt = 1741079108000;
  full.sampleCount = 3;
  full.note = "n";
  full.lastLeftSoc = 1;
  full.lastRightSoc = 2;
  full.firstLeftSoc = 3;
  full.firstRightSoc = 4;
  EXPECT_EQ(serialize_session(full),
            R"({"id":"1956066d5e2","transport":"ble","deviceName":"a \"quoted\"\nname","startedAt":1741079107042,)"
            R"("endedAt":1741079108000,"sampleCount":3,"note":"n","lastLeftSoc":1,"lastRightSoc":2,)"
            R"("firstLeftSoc":3,"firstRightSoc":4})");

  // Left and right are always written as objects, even when empty, while an unset usb, combinedSoc
  // and errors are left out entirely.
  Sample empty;
  empty.t = 5;
  EXPECT_EQ(serialize_sample(empty), R"({"t":5,"left":{},"right":{}})");

  Sample missing = empty;
  missing.errors = {"telemetry: no reply", "charge telemetry: no reply"};
  // A default ChargePolicy still writes "usb":{}, so an empty policy stays distinct from an absent
  // one.
  missing.usb = ChargePolicy{};
  EXPECT_EQ(serialize_sample(missing),
            R"({"t":5,"left":{},"right":{},"usb":{},"errors":["telemetry: no reply","charge telemetry: no reply"]})");

  Sample every = empty;
  // Positional fields in HalfSample order; -32768 is the lowest value a signed 16-bit current can
  // take, and from_byte(1) is expected to come out as the word "nrf".
  every.left = HalfSample{80, 3900, -32768, -150, 600, 30, 9, 0, 1, true, false, LinkSource::from_byte(1)};
  every.right.soc = 70;
  every.right.source = LinkSource::from_byte(3);
  every.combinedSoc = 75;
  // The policy is built as state text, limit, current, but it is written as limit, current, then
  // charge_state.
  every.usb = ChargePolicy{"state 4", 500, 200};
  EXPECT_EQ(serialize_sample(every),
            R"({"t":5,"left":{"soc":80,"voltage_mv":3900,"current_ma":-32768,"temp_cdeg":-150,"tte_min":600,)"
            R"("ttf_min":30,"chg_status":9,"chg_error":0,"chg_sensor":1,"source":"nrf","charging":true,"vbus":false},)"
            R"("right":{"soc":70,"source":"wired"},"combinedSoc":75,)"
            R"("usb":{"charge_limit_ma":500,"charge_current_ma":200,"charge_state":"state 4"}})");

  // What is written reads back as the same record.
  for (const Sample& s : {empty, missing, every}) EXPECT_EQ(read_sample_line(serialize_sample(s)), s);
  // The full summary must also survive a write and read unchanged, optional fields included.
  EXPECT_EQ(read_session_text(serialize_session(full)), full);
}

// Each line must be accepted or refused. Numbers must be integers that fit their field (soc 0 to
// 255, current a signed 16-bit value). Null is refused for left, t and errors but allowed for
// source, usb and combinedSoc. A repeated key or trailing text refuses the whole line, while
// surrounding whitespace is allowed.
TEST(BatteryRecords, ReadingRules) {
  struct Case {
    const char* name;
    const char* line;
    bool ok;
  } samples[] = {
      {"empty object", "{}", true},
      {"left null", R"({"left":null})", false},
      {"left missing", R"({"right":{}})", true},
      {"soc 255", R"({"left":{"soc":255}})", true},
      {"soc 256", R"({"left":{"soc":256}})", false},
      {"soc -1", R"({"left":{"soc":-1}})", false},
      {"soc 50.0", R"({"left":{"soc":50.0}})", false},
      {"soc 1e3", R"({"left":{"soc":1e3}})", false},
      {"current -32768", R"({"left":{"current_ma":-32768}})", true},
      {"current 32768", R"({"left":{"current_ma":32768}})", false},
      {"source text", R"({"left":{"source":"nrf"}})", true},
      {"source object", R"({"left":{"source":{"nrf":null}}})", true},
      {"source object value", R"({"left":{"source":{"nrf":1}}})", false},
      {"source empty object", R"({"left":{"source":{}}})", false},
      {"source two keys", R"({"left":{"source":{"nrf":null,"esb":null}}})", false},
      {"source null", R"({"left":{"source":null}})", true},
      {"source unknown word", R"({"left":{"source":"NRF"}})", false},
      {"t null", R"({"t":null})", false},
      {"errors null", R"({"errors":null})", false},
      {"errors not texts", R"({"errors":[1]})", false},
      {"usb null", R"({"usb":null})", true},
      {"combined null", R"({"combinedSoc":null})", true},
      {"key twice", R"({"t":1,"t":2})", false},
      {"trailing letter", R"({"t":1} x)", false},
      {"surrounding whitespace", " \t{\"t\":1}\r\n ", true},
      {"array form", R"([7,{},[80],null,[1,2,"full"],["e"]])", true},
      {"array too long", R"([7,{},{},null,null,[],1])", false},
      {"not a record", "null", false},
  };
  for (const auto& c : samples) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_sample_line(c.line).has_value(), c.ok);
  }
  // A line with every key missing reads as a default Sample, so missing keys take their default
  // values.
  auto blank = read_sample_line("{}");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, Sample{});
  // The one-key object form with a null value reads as the same link source as the plain text
  // "nrf".
  auto nrf = read_sample_line(R"({"left":{"source":{"nrf":null}}})");
  EXPECT_EQ(nrf->left.source, LinkSource::from_byte(1));
  // The array form is positional: t, left, right, combinedSoc, usb, errors. Here right is [80],
  // giving soc 80, and usb [1,2,"full"] gives limit 1, current 2 and state "full". Seven elements
  // are refused.
  auto arr = read_sample_line(R"([7,{},[80],null,[1,2,"full"],["e"]])");
  EXPECT_EQ(arr->t, 7u);
  EXPECT_EQ(arr->right.soc, 80);
  EXPECT_EQ(arr->usb, (ChargePolicy{"full", 1, 2}));

  // The four fields every summary needs, reused by the object cases below.
  const char* head = R"("id":"a","transport":"ble","deviceName":"d","startedAt":900)";
  struct SessionCase {
    std::string name, text;
    bool ok;
  } sessions[] = {
      {"minimal", fmt::format("{{{}}}", head), true},
      {"sampleCount missing", fmt::format("{{{}}}", head), true},
      {"sampleCount null", fmt::format("{{{},\"sampleCount\":null}}", head), false},
      {"endedAt null", fmt::format("{{{},\"endedAt\":null}}", head), true},
      {"extra key", fmt::format("{{{},\"exportedAt\":5}}", head), true},
      {"transport Usb", R"({"id":"a","transport":"Usb","deviceName":"d","startedAt":900})", false},
      {"id missing", R"({"transport":"usb","deviceName":"d","startedAt":900})", false},
      {"startedAt missing", R"({"id":"a","transport":"usb","deviceName":"d"})", false},
      {"four elements", R"(["a","ble","d",900])", true},
      {"three elements", R"(["a","ble","d"])", false},
      {"key twice", fmt::format("{{{},\"id\":\"b\"}}", head), false},
  };
  // Extra keys are tolerated, but a null sampleCount, a missing required field, a capitalised
  // transport or a repeated key all refuse the whole text.
  for (const auto& c : sessions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_session_text(c.text).has_value(), c.ok);
  }
  // Four elements fill id, transport, deviceName and startedAt in that order; everything else
  // keeps its default (no end, zero samples, no levels).
  auto four = read_session_text(R"(["a","ble","d",900])");
  EXPECT_EQ(four->transport, SessionTransport::Ble);
  EXPECT_EQ(four->startedAt, 900u);
  EXPECT_FALSE(four->endedAt);
  EXPECT_EQ(four->sampleCount, 0u);
  EXPECT_FALSE(four->firstLeftSoc);
}

// Only 1 to 64 characters, each an ASCII letter, digit or hyphen, make a valid id. The underscore,
// space, dot, slash and any non-ASCII byte are refused, so no id can name another folder.
TEST(BatteryRecords, SessionIds) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"384-2", true},         {std::string(64, 'a'), true}, {"", false},     {std::string(65, 'a'), false},
      {"a_b", false},          {"a b", false},               {"\xc3\xa9", false}, {"a.b", false},
      {"a/b", false},          {"Az09-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_is_valid(c.id), c.valid) << c.id;

  // The id is the start time in lowercase hexadecimal (900 gives "384", 255 gives "ff"). A
  // candidate is taken if either its .json or its .jsonl exists, and then -2, -3 and so on are
  // tried. In "two taken", 384.json blocks "384" and 384-2.jsonl blocks "384-2", so the result is
  // "384-3".
  struct Alloc {
    const char* name;
    std::vector<std::string> files;
    uint64_t started_at;
    const char* id;
  } allocs[] = {
      {"free", {}, 900, "384"},
      {"summary taken", {"384.json"}, 900, "384-2"},
      {"samples taken", {"384.jsonl"}, 900, "384-2"},
      {"two taken", {"384.json", "384-2.jsonl"}, 900, "384-3"},
      {"zero", {}, 0, "0"},
      {"tenth", {"ff.json", "ff-2.json", "ff-3.json", "ff-4.json", "ff-5.json", "ff-6.json", "ff-7.json", "ff-8.json",
                 "ff-9.json"},
       255, "ff-10"},
  };
  for (const auto& c : allocs) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) write(dir.path / f);
    EXPECT_EQ(allocate_session_id(dir.path, c.started_at), c.id);
    EXPECT_EQ(fs::exists(dir.path / (std::string(c.id) + ".jsonl")), false) << "allocating creates nothing";
    // Reserving takes the same id and holds it with an empty samples file.
    auto reserved = reserve_session_id(dir.path, c.started_at);
    ASSERT_TRUE(reserved);
    EXPECT_EQ(*reserved, c.id);
    EXPECT_EQ(base::read_file(dir.path / (*reserved + ".jsonl")), "");
    EXPECT_NE(allocate_session_id(dir.path, c.started_at), c.id);
  }
  // A file where the folder should be holds no names; nothing can be reserved there.
  TempDir dir;
  write(dir.path / "x");
  // Allocating inside a path that is a file finds no names and returns the bare hex id, but
  // reserving there fails because the samples file cannot be created.
  EXPECT_EQ(allocate_session_id(dir.path / "x", 900), "384");
  EXPECT_FALSE(reserve_session_id(dir.path / "x", 900).has_value()) << "a file where the folder should be";
}

// The summary file holds exactly the serialize_session bytes. Each append adds one serialized
// sample plus a line feed, and the missing battery folder is created by the first save.
TEST(BatteryRecords, Files) {
  TempDir dir;
  auto folder = dir.path / "battery";
  Session s = first_summary();
  ASSERT_TRUE(save_session_summary(folder, s));
  EXPECT_EQ(base::read_file(folder / "1956066d5e2.json"), serialize_session(s));
  Sample a;
  a.t = 1;
  Sample b;
  b.t = 2;
  b.left.soc = 5;
  ASSERT_TRUE(append_sample(folder, s.id, a));
  ASSERT_TRUE(append_sample(folder, s.id, b));
  EXPECT_EQ(base::read_file(folder / "1956066d5e2.jsonl"),
            "{\"t\":1,\"left\":{},\"right\":{}}\n{\"t\":2,\"left\":{\"soc\":5},\"right\":{}}\n");

  // A file where the folder should be: both writes fail with the system's text.
  write(dir.path / "blocked");
  auto saved = save_session_summary(dir.path / "blocked" / "battery", s);
  ASSERT_FALSE(saved);
  // The error text is the operating system's message with its error number.
  EXPECT_EQ(saved.error().text(), "Not a directory (os error 20)");
  EXPECT_FALSE(append_sample(dir.path / "blocked", s.id, a));
  Session bad = s;
  bad.id = "../x";
  // An id with a slash or dots is refused before any path is built from it.
  EXPECT_FALSE(save_session_summary(folder, bad)) << "no path is built from an invalid id";
}

}  // namespace
}  // namespace corvane
