// Bringing a session back from its JSON export.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/battery/battery.h"
#include "app/battery/battery_export.h"
#include "app/battery/battery_import.h"
#include "app/shell/setup.h"
#include "base/file.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using testing::invoke;
using testing::write;

// These are the two keys a valid export needs. The cases put them inside their own braces and add
// session and samples around them.
constexpr const char* kHead = R"("format":"pellion-telemetry-session","version":1)";

// Each test starts with an empty store. import_text writes the text to in.json and imports it
// through the app's BatteryStore.
class BatteryImport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup(app)); }
  std::expected<Session, std::string> import_text(const std::string& text) {
    write(file, text);
    return import_file(app.state<BatteryStore>(), file);
  }
  // Builds a session with fixed transport, name and sampleCount 7. `more` goes just before the
  // closing brace, so it must begin with a comma.
  static std::string session(const std::string& id, uint64_t started = 900, const std::string& more = "") {
    return fmt::format(R"({{"id":"{}","transport":"ble","deviceName":"d","startedAt":{},"sampleCount":7{}}})", id,
                       started, more);
  }
  // Sorted names in the store folder. The error_code form of directory_iterator makes a missing
  // folder an empty list instead of a throw.
  std::vector<std::string> stored() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TestApp t;
  framework::App app = t.app();
  fs::path dir = t.data_dir() / "battery";
  fs::path file = t.home.path / "in.json";
};

// The format is checked before the shape: "wrong format and no samples" reports the format. The
// format must match exactly, case included. A version given as text, or a sample with soc 300,
// fails as missing session or samples. An empty id has its own message. No failing case leaves
// anything in the store.
TEST_F(BatteryImport, BadFiles) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "Not a JSON file"},
      {"whitespace", " \n ", "Not a JSON file"},
      {"text after the value", "{} x", "Not a JSON file"},
      {"not UTF-8", "{\"a\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"array", "[]", "Not a Pellion telemetry session export"},
      {"format in another case", R"({"format":"Pellion-telemetry-session"})", "Not a Pellion telemetry session export"},
      {"format a number", R"({"format":1})", "Not a Pellion telemetry session export"},
      {"format alone", R"({"format":"pellion-telemetry-session"})", "Export is missing its session or samples"},
      {"wrong format and no samples", R"({"format":"x","version":1,"session":{}})",
       "Not a Pellion telemetry session export"},
      {"soc 300", fmt::format(R"({{{},"session":{},"samples":[{{"left":{{"soc":300}}}}]}})", kHead, session("a")),
       "Export is missing its session or samples"},
      {"version a text",
       fmt::format(R"({{"format":"pellion-telemetry-session","version":"1","session":{},"samples":[]}})", session("a")),
       "Export is missing its session or samples"},
      {"empty id", fmt::format(R"({{{},"session":{},"samples":[]}})", kHead, session("")),
       "Export is missing its session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import_text(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(stored().empty());
  }
  fs::remove(file);
  // A missing file reports the system's text with its code.
  EXPECT_EQ(import_file(app.state<BatteryStore>(), file).error(), "No such file or directory (os error 2)");

  // A file where the store folder should be: the system's text.
  write(dir, "x");
  // A plain file where the store folder belongs makes the write fail with that OS text.
  EXPECT_EQ(import_text(fmt::format(R"({{{},"session":{},"samples":[]}})", kHead, session("a"))).error(),
            "Not a directory (os error 20)");
}

TEST_F(BatteryImport, IdsAndContent) {
  // version 2, a key written twice (the last counts), a sample with every key left out.
  auto text = fmt::format(
      R"({{"format":"pellion-telemetry-session","version":2,"session":{},"samples":[{{}},{{"t":5,"t":6,"left":{{"soc":1}}}}],"extra":1}})",
      session("my-id", 900, R"(,"note":"n","note":"kept")"));
  auto first = import_text(text);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, "384") << "from startedAt (900 = 0x384), never the export's own id";
  EXPECT_EQ(first->note, "kept");
  EXPECT_EQ(first->sampleCount, 7u) << "stored as read";
  // Samples are rewritten in the store's own form, one JSON line each: a missing t becomes 0, and
  // both halves are always present, even when empty.
  EXPECT_EQ(base::read_file(dir / "384.jsonl"), "{\"t\":0,\"left\":{},\"right\":{}}\n{\"t\":6,\"left\":{\"soc\":1},\"right\":{}}\n");
  EXPECT_EQ(base::read_file(dir / "384.json"), serialize_session(*first));
  EXPECT_FALSE(std::filesystem::exists(dir / "my-id.json"));

  // The same export again: the next free ids of that start time.
  EXPECT_EQ(import_text(text)->id, "384-2");
  EXPECT_EQ(import_text(text)->id, "384-3");
  // Ids that cannot name a file.
  for (const char* id : {"a b", "a_b"}) EXPECT_EQ(import_text(fmt::format(R"({{{},"session":{},"samples":[]}})", kHead, session(id, 255)))->id.substr(0, 2), "ff");
  // A 65-character id is ignored the same way: startedAt 1 gives "1". An empty samples list still
  // creates an empty .jsonl, while sampleCount keeps the exported 7.
  auto empty = import_text(fmt::format(R"({{{},"session":{},"samples":[]}})", kHead, session(std::string(65, 'a'), 1)));
  EXPECT_EQ(empty->id, "1");
  EXPECT_EQ(base::read_file(dir / "1.jsonl"), "");
  EXPECT_EQ(empty->sampleCount, 7u);
}

TEST_F(BatteryImport, ExportThenImport) {
  Session s;
  s.id = "1956066d5e2";
  s.deviceName = "Wireless Pellion";
  s.startedAt = 1741079107042;
  s.sampleCount = 1;
  ASSERT_TRUE(save_session_summary(dir, s));
  Sample a;
  a.t = s.startedAt;
  a.left.soc = 80;
  ASSERT_TRUE(append_sample(dir, s.id, a));
  write(file, session_export_text(s, {a}));
  auto again = import_file(app.state<BatteryStore>(), file);
  ASSERT_TRUE(again);
  // The recorded session already holds the hex id of its start time, so the import collides with
  // it and takes "-2".
  EXPECT_EQ(again->id, "1956066d5e2-2") << "a recorded session's id is already its start time";
  auto one = Json::parse(invoke(app, "battery_session", R"({"id":"1956066d5e2-2"})").get().json);
  EXPECT_EQ(one["samples"], Json::parse(R"([{"t":1741079107042,"left":{"soc":80},"right":{}}])"));
  EXPECT_EQ(one["session"]["startedAt"], 1741079107042);

  // The command: a closed dialog replies null and writes nothing.
  auto before = stored();
  // With no open choice set, the command replies null and the store is unchanged.
  EXPECT_EQ(invoke(app, "battery_import", "{}").get(), (framework::Response{true, "null"}));
  EXPECT_EQ(stored(), before);
}

// What the open dialog answers, and what the command makes of it.
TEST_F(BatteryImport, DialogAnswers) {
  write(file, "{" + std::string(kHead) + R"(,"session":)" + session("abc", 4096) + R"(,"samples":[]})");
  struct Case {
    std::string name;
    framework::OpenChoice choice;
    framework::Response reply;
  };
  // A chosen file replies with the stored summary, where startedAt 4096 gives id "1000". An empty
  // path list means cancelled and replies null. Dialog errors map as in export: the non-local flag
  // gives a fixed message, and other errors keep their text.
  const Case cases[] = {
      {"cancelled", std::vector<fs::path>{}, {true, "null"}},
      {"not a local file", std::unexpected(framework::DialogError{"smb://host/a.json is not a local file", true}),
       {false, "\"URL is not a valid path\""}},
      {"the dialog failed", std::unexpected(framework::DialogError{"the open dialog failed (response -1)"}),
       {false, "\"the open dialog failed (response -1)\""}},
      {"a file", std::vector<fs::path>{file},
       {true, R"({"id":"1000","transport":"ble","deviceName":"d","startedAt":4096,"sampleCount":7})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.dialog->open_choice = c.choice;
    EXPECT_EQ(invoke(app, "battery_import", "{}").get(), c.reply);
  }
  // The dialog opens once per case, including those that end in an error, each time as a
  // single-file JSON picker.
  ASSERT_EQ(t.dialog->opened.size(), std::size(cases));
  EXPECT_EQ(t.dialog->opened[0].title, "Import session");
  EXPECT_FALSE(t.dialog->opened[0].multiple);
  EXPECT_FALSE(t.dialog->opened[0].directory);
  ASSERT_EQ(t.dialog->opened[0].filters.size(), 1u);
  EXPECT_EQ(t.dialog->opened[0].filters[0].name, "JSON file");
  EXPECT_EQ(t.dialog->opened[0].filters[0].extensions, std::vector<std::string>{"json"});
  // Only the successful case stored anything: the summary .json and the samples .jsonl.
  EXPECT_EQ(stored(), (std::vector<std::string>{"1000.json", "1000.jsonl"}));
}

// A pipe chosen in the dialog is refused at once; a file over the size cap before it is read.
TEST_F(BatteryImport, RefusesPipesAndFilesOverTheCap) {
  const fs::path pipe = t.home.path / "pipe.json";
  // A named pipe: opening it to read would block with no writer, so the command must refuse it by
  // its file type.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  t.dialog->open_choice = std::vector<fs::path>{pipe};
  EXPECT_EQ(invoke(app, "battery_import", "{}").get(), (framework::Response{false, "\"not a regular file\""}));

  const std::string text = "{" + std::string(kHead) + R"(,"session":)" + session("abc", 4096) + R"(,"samples":[]})";
  write(file, text);
  // import_file takes the cap as an argument. One byte below the text's size refuses it, and
  // exactly its size accepts it, so the cap is inclusive.
  auto over = import_file(app.state<BatteryStore>(), file, text.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "The file is too large to import.");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(import_file(app.state<BatteryStore>(), file, text.size())->id, "1000");
  // The default cap is 2^30 bytes.
  EXPECT_EQ(kImportFileLimit, uint64_t(1) << 30);
}

}  // namespace
}  // namespace corvane
