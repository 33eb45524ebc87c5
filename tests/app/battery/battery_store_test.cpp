// The session store's commands and the heat maps, called through the dispatcher as the page calls
// them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/battery/battery.h"
#include "app/battery/heatmap.h"
#include "app/shell/setup.h"
#include "base/file.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using testing::invoke;
using testing::write;

// Each case gets a fresh app and data folder; dir is where the store keeps its summary and samples
// files.
class BatteryStoreCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup(app)); }
  // Returns the raw Response, its ok flag and JSON text, so cases can check failures exactly.
  framework::Response call(std::string command, std::string_view args = "{}") {
    return invoke(app, std::move(command), args).get();
  }
  // Minimal summary text holding the required fields and a sample count, which the listing and the
  // cache read.
  static std::string summary(std::string id, uint64_t started, uint32_t count) {
    return fmt::format(R"({{"id":"{}","transport":"usb","deviceName":"Wireless Pellion","startedAt":{},"sampleCount":{}}})",
                       id, started, count);
  }

  testing::TestApp t;
  framework::App app = t.app();
  fs::path dir = t.data_dir() / "battery";
};

// Only files named <valid id>.json count. A .tmp suffix, an upper-case extension, an empty stem,
// other extensions, the .jsonl samples file and an id with an underscore are all skipped.
TEST_F(BatteryStoreCommands, ListingTakesOnlySummaryFiles) {
  write(dir / "1.json", summary("1", 5, 0));
  write(dir / "1.jsonl", "");
  write(dir / "2.json.tmp", summary("2", 5, 0));
  write(dir / "3.JSON", summary("3", 5, 0));
  write(dir / ".json", summary("4", 5, 0));
  write(dir / "notes.txt", summary("5", 5, 0));
  write(dir / "a_b.json", summary("6", 5, 0));
  auto list = Json::parse(call("battery_sessions").json);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["session"]["id"], "1");

  // Newest first; equal start times keep the listing's order, a start of 0 comes last.
  fs::remove_all(dir);
  // The list is ordered by startedAt, largest first, so the start of 0 ("a") lands last.
  write(dir / "a.json", summary("a", 0, 0));
  write(dir / "b.json", summary("b", 7, 0));
  write(dir / "c.json", summary("c", 9, 0));
  list = Json::parse(call("battery_sessions").json);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["session"]["id"], "c");
  EXPECT_EQ(list[1]["session"]["id"], "b");
  EXPECT_EQ(list[2]["session"]["id"], "a");
  // A session without a samples file gets duration 0.0, and each half's figures equal what
  // analyze_session gives for an empty sample list.
  EXPECT_EQ(list[1]["stats"].dump(),
            Json::parse(fmt::format(R"({{"session_id":"b","duration_s":0.0,"left":{},"right":{}}})",
                                    base::json::dump_compact(base::json::to_json(analyze_session({}, dorn::core::Half::Left))),
                                    base::json::dump_compact(base::json::to_json(analyze_session({}, dorn::core::Half::Right)))))
                .dump());

  // No folder: an empty list; an unreadable summary is logged and left out.
  fs::remove_all(dir);
  // A missing folder lists as an empty array, not an error.
  EXPECT_EQ(call("battery_sessions").json, "[]");
  // Text that does not parse is logged once under corvane_lib::battery, naming its path, and is
  // left out of the list.
  write(dir / "x.json", "{");
  auto seq = testing::last_seq();
  EXPECT_EQ(call("battery_sessions").json, "[]");
  auto warnings = testing::entries_since(seq, "corvane_lib::battery");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("ignoring unreadable " + (dir / "x.json").string() + ": "));
}

// Samples are read line by line. Carriage returns and blank lines are tolerated, a bad line is
// dropped while the rest are kept, and a missing file gives no samples. One byte that is not UTF-8
// loses every line, including the good one before it.
TEST_F(BatteryStoreCommands, SampleLines) {
  write(dir / "s.json", summary("s", 5, 3));
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint64_t> times;
  } cases[] = {
      {"line feeds", "{\"t\":1}\n{\"t\":2}\n", {1, 2}},
      {"carriage returns", "{\"t\":1}\r\n{\"t\":2}\r\n", {1, 2}},
      {"blank lines", "\n  \n{\"t\":1}\n\t\n", {1}},
      {"a letter after the object", "{\"t\":1} x\n{\"t\":2}\n", {2}},
      {"last line without end", "{\"t\":1}\n{\"t\":2}", {1, 2}},
      {"line cut short", "{\"t\":1}\n{\"t\":2,\"le", {1}},
      {"one byte not UTF-8", "{\"t\":1}\n{\"t\":2,\"errors\":[\"\xff\"]}\n", {}},
      {"no file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(dir / "s.jsonl", ec);
    if (!c.text.empty()) write(dir / "s.jsonl", c.text);
    auto one = Json::parse(call("battery_session", R"({"id":"s"})").json);
    std::vector<uint64_t> times;
    for (const auto& s : one["samples"]) times.push_back(s["t"].get<uint64_t>());
    EXPECT_EQ(times, c.times);
  }
  // Each invalid id is handled like an unknown one: battery_session answers null and
  // battery_delete fails with "No such session".
  for (std::string id : {std::string(65, 'a'), std::string(), std::string("a_b"), std::string("a.b"),
                         std::string("a/b"), std::string("\xc3\xa9")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("battery_session", Json{{"id", id}}.dump()).json, "null");
    EXPECT_EQ(call("battery_delete", Json{{"id", id}}.dump()), (framework::Response{false, "\"No such session\""}));
  }
  // The recorder's copy of the session wins over the file.
  Session live = *read_session_text(summary("s", 5, 3));
  live.sampleCount = 9;
  live.lastLeftSoc = 50;
  app.state<Recorder>().inner.lock()->session = live;
  auto one = Json::parse(call("battery_session", R"({"id":"s"})").json);
  EXPECT_EQ(one["session"]["sampleCount"], 9);
  EXPECT_EQ(one["session"]["lastLeftSoc"], 50);
}

// Stats are cached per id and kept while the summary's sample count is unchanged. Duration runs
// from the first to the last t: (4500 - 1000) / 1000 = 3.5 s. Session a sorts second because it
// started earlier.
TEST_F(BatteryStoreCommands, WarmListingReadsNoSamples) {
  write(dir / "a.json", summary("a", 1, 2));
  write(dir / "a.jsonl", "{\"t\":1000}\n{\"t\":4500}\n");
  write(dir / "b.json", summary("b", 2, 1));
  write(dir / "b.jsonl", "{\"t\":0}\n");
  auto first = call("battery_sessions").json;
  EXPECT_EQ(Json::parse(first)[1]["stats"]["duration_s"], 3.5);
  // Samples files that cannot be read any more: the figures come from the cache.
  fs::remove(dir / "a.jsonl");
  fs::remove(dir / "b.jsonl");
  EXPECT_EQ(call("battery_sessions").json, first);
  // One more sample in a: a is computed again, b still comes from the cache.
  write(dir / "a.json", summary("a", 1, 3));
  auto again = Json::parse(call("battery_sessions").json);
  EXPECT_EQ(again[1]["stats"]["duration_s"], 0.0);
  EXPECT_EQ(again[0]["stats"], Json::parse(first)[0]["stats"]);
}

TEST_F(BatteryStoreCommands, Delete) {
  write(dir / "a.json", summary("a", 1, 0));
  write(dir / "a.jsonl", "");
  write(dir / "only.jsonl", "");
  call("battery_sessions");
  // Listing fills the cache, which the deletes below must clear.
  EXPECT_EQ(app.state<BatteryStore>().cache.lock()->count("a"), 1u);

  // The running recording refuses; the one it holds after stopping does not.
  {
    // While the recorder holds this id and is recording, delete refuses and leaves both the files
    // and the cache entry untouched.
    auto r = app.state<Recorder>().inner.lock();
    r->session = read_session_text(summary("a", 1, 0)).value();
    r->recording = true;
  }
  EXPECT_EQ(call("battery_delete", R"({"id":"a"})"), (framework::Response{false, "\"Stop the recording first\""}));
  EXPECT_TRUE(fs::exists(dir / "a.json"));
  EXPECT_EQ(app.state<BatteryStore>().cache.lock()->count("a"), 1u);
  // The same held session no longer blocks once recording is false. Delete then removes both files
  // and the cache entry.
  app.state<Recorder>().inner.lock()->recording = false;
  EXPECT_EQ(call("battery_delete", R"({"id":"a"})"), (framework::Response{true, "null"}));
  EXPECT_FALSE(fs::exists(dir / "a.json"));
  EXPECT_FALSE(fs::exists(dir / "a.jsonl"));
  EXPECT_EQ(app.state<BatteryStore>().cache.lock()->count("a"), 0u);

  // A samples file with no summary is still deleted. Deleting the now-gone id again also succeeds.
  EXPECT_EQ(call("battery_delete", R"({"id":"only"})"), (framework::Response{true, "null"}));
  EXPECT_FALSE(fs::exists(dir / "only.jsonl"));
  EXPECT_EQ(call("battery_delete", R"({"id":"only"})"), (framework::Response{true, "null"}));

  // Samples first: a samples "file" that cannot be removed leaves the summary in place.
  write(dir / "c.json", summary("c", 1, 0));
  // A directory named c.jsonl cannot be removed as a file. Because samples are removed first, the
  // failure returns the OS text and c.json stays.
  write(dir / "c.jsonl" / "inside");
  auto r = call("battery_delete", R"({"id":"c"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, Json("Is a directory (os error 21)").dump());
  EXPECT_TRUE(fs::exists(dir / "c.json"));
}

// A missing record reads as disabled with no layers, without creating the heatmaps folder. A put
// writes the record's compact text to <layout>-<revision>.json.
TEST_F(BatteryStoreCommands, Heatmaps) {
  auto maps = t.data_dir() / "heatmaps";
  const char* record = R"({"enabled":true,"heatmap":{"layers":[[1,2],[3]]}})";
  EXPECT_EQ(call("get_heatmap", R"({"layoutId":"L","revisionId":"R"})").json, R"({"enabled":false,"heatmap":{"layers":[]}})");
  EXPECT_FALSE(fs::exists(maps)) << "reading writes nothing";
  EXPECT_EQ(call("put_heatmap", fmt::format(R"({{"layoutId":"L","revisionId":"R","record":{}}})", record)),
            (framework::Response{true, "null"}));
  EXPECT_EQ(base::read_file(maps / "L-R.json"), record);
  EXPECT_EQ(call("get_heatmap", R"({"layoutId":"L","revisionId":"R"})").json, record);

  struct Case {
    const char* record;
    // The cases show how a record is stored. "[true]" is the array form, {} falls back to
    // defaults, unknown keys such as color are dropped, and layer values must be unsigned 32-bit
    // integers (4294967295 is kept, while -1, 1.5 and 4294967296 are refused). A null heatmap is
    // refused too. A refused record leaves the old file as it was.
    std::optional<std::string> saved;  // nothing: the argument error, the old file kept
  } cases[] = {
      {"[true]", R"({"enabled":true,"heatmap":{"layers":[]}})"},
      {"{}", R"({"enabled":false,"heatmap":{"layers":[]}})"},
      {R"({"enabled":true,"color":1})", R"({"enabled":true,"heatmap":{"layers":[]}})"},
      {R"({"enabled":true,"heatmap":{"layers":[[4294967295]]}})", R"({"enabled":true,"heatmap":{"layers":[[4294967295]]}})"},
      {R"({"enabled":true,"heatmap":null})", std::nullopt},
      {R"({"heatmap":{"layers":[[-1]]}})", std::nullopt},
      {R"({"heatmap":{"layers":[[1.5]]}})", std::nullopt},
      {R"({"heatmap":{"layers":[[4294967296]]}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    write(maps / "a_b-r1.json", "old");
    // The layout id "a-b" with revision "r1" is saved as a_b-r1.json.
    auto r = call("put_heatmap", fmt::format(R"({{"layoutId":"a-b","revisionId":"r1","record":{}}})", c.record));
    EXPECT_EQ(r.ok, c.saved.has_value());
    EXPECT_EQ(base::read_file(maps / "a_b-r1.json"), c.saved.value_or("old"));
    if (!c.saved) {
      EXPECT_TRUE(r.json.starts_with("\"invalid args `record` for command `put_heatmap`: ")) << r.json;
    }
  }
  // heatmap_path only joins its parts, so empty layout and revision ids give "-.json".
  EXPECT_EQ(heatmap_path(t.data_dir(), "a_b", "r1"), maps / "a_b-r1.json");
  EXPECT_EQ(heatmap_path(t.data_dir(), "", ""), maps / "-.json");

  // A file where the folder should be: a warning and the command's failure.
  fs::remove_all(maps);
  // With a file where the folder should be, the OS error goes to the corvane_lib::heatmap warning,
  // and the page gets only the generic message.
  write(maps, "not a folder");
  auto seq = testing::last_seq();
  auto r = call("put_heatmap", R"({"layoutId":"L","revisionId":"R","record":{}})");
  EXPECT_EQ(r, (framework::Response{false, "\"Couldn't save the heat map\""}));
  auto warnings = testing::entries_since(seq, "corvane_lib::heatmap");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "failed to save " + (maps / "L-R.json").string() + ": Not a directory (os error 20)");
}


// Two saves of one revision whose work on the pool finishes in the reverse order of their calls:
// the later call's record is the one kept.
TEST_F(BatteryStoreCommands, HeatmapSavesKeepTheLaterCall) {
  const char* older = R"({"enabled":false,"heatmap":{"layers":[[1]]}})";
  const char* newer = R"({"enabled":true,"heatmap":{"layers":[[2]]}})";
  auto put = [&](const char* record) {
    return testing::invoke(app, "put_heatmap", fmt::format(R"({{"layoutId":"L","revisionId":"R","record":{}}})", record));
  };
  // HeldCalls holds the two calls' pool work so the test chooses the order: the second call's work
  // runs before the first's. The file must still end up with the second call's record, so the kept
  // record follows call order, not completion order.
  framework::testing::HeldCalls held(app, "put_heatmap");
  auto first = put(older);
  auto second = put(newer);
  ASSERT_EQ(held.size(), 2u);
  held.run(1);
  held.run(0);
  EXPECT_EQ(first.get(), (framework::Response{true, "null"}));
  EXPECT_EQ(second.get(), (framework::Response{true, "null"}));
  EXPECT_EQ(base::read_file(t.data_dir() / "heatmaps" / "L-R.json").value_or(""), newer);
}

}  // namespace
}  // namespace corvane
