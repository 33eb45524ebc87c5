// Saving a stored session as CSV or as the JSON export, with a stand-in save dialog.

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/stat.h>

#include "app/battery/battery.h"
#include "app/battery/battery_export.h"
#include "app/shell/setup.h"
#include "base/file.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using testing::invoke;
using testing::write;

constexpr uint64_t kStarted = 1741079107042;  // 2025-03-04T09:05:07.042Z

// Each case checks utc_time_text: ISO 8601 in UTC with milliseconds. The cases are the epoch, a
// leap day, the last instant with a four-digit year, the first instant after it (printed with five
// year digits) and UINT64_MAX. The year keeps growing past 9999 with no clamp or overflow.
TEST(BatteryExport, Names) {
  struct Case {
    uint64_t ms;
    const char* time;
  } cases[] = {
      {kStarted, "2025-03-04T09:05:07.042Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
      {UINT64_MAX, "584556019-04-03T14:25:51.615Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_time_text(c.ms), c.time);
  // The file name uses the same time, with ':' and '.' turned into '-'. The flag alone picks .csv
  // or .json.
  EXPECT_EQ(export_file_name(kStarted, true), "pellion-session-2025-03-04T09-05-07-042Z.csv");
  EXPECT_EQ(export_file_name(kStarted, false), "pellion-session-2025-03-04T09-05-07-042Z.json");
  EXPECT_EQ(export_file_name(0, true), "pellion-session-1970-01-01T00-00-00-000Z.csv");
}

TEST(BatteryExport, Csv) {
  const std::string header =
      "time,epoch_ms,left_soc,left_mv,left_ma,left_cdeg,left_phase,left_tte_min,left_ttf_min,right_soc,right_mv,"
      "right_ma,right_cdeg,right_phase,right_tte_min,right_ttf_min,combined_soc,errors";
  // An empty list gives only the header, with no trailing newline. Each sample adds '\n' and a row
  // of 18 cells.
  EXPECT_EQ(samples_csv({}), header);

  Sample s;
  s.t = kStarted;
  s.left.soc = 80;
  s.left.chg_status = 2;
  // Fields the sample lacks become empty cells. The phase cell is not stored on the sample: it is
  // derived from chg_status (and vbus), which is why it is filled when no other charger field is.
  EXPECT_EQ(samples_csv({s}), header + "\n2025-03-04T09:05:07.042Z,1741079107042,80,,,,full,,,,,,,,,,,");

  struct Phase {
    uint8_t status;
    std::optional<bool> vbus;
    const char* word;
  } phases[] = {{6, std::nullopt, "full"}, {1, true, "idle"}, {0, true, "no battery detected"},
                {129, std::nullopt, "supplement"}, {64, false, "paused (die temp)"}, {0, false, "idle"}};
  // Only right_phase is set here, at cell 14. Status 0 gives "no battery detected" with vbus true
  // but "idle" with vbus false, so the word depends on both inputs, as in charger_phase.
  for (const auto& p : phases) {
    Sample x;
    x.right.chg_status = p.status;
    x.right.vbus = p.vbus;
    EXPECT_EQ(samples_csv({x}), header + "\n1970-01-01T00:00:00.000Z,0,,,,,,,,,,,," + p.word + ",,,,") << p.word;
  }

  // Errors are joined with "; ". A comma, a quote (doubled) or a carriage return wraps the cell in
  // quotes. A cell whose first character is =, -, @ or a tab gets a leading apostrophe instead, so
  // a spreadsheet takes it as text. Only that first character matters: "@x; y" is prefixed once.
  struct Errors {
    std::vector<std::string> errors;
    const char* cell;
  } errors[] = {
      {{"a", "b,c"}, "\"a; b,c\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"line\rend"}, "\"line\rend\""},
      {{"=1+1"}, "'=1+1"},
      {{"-x"}, "'-x"},
      {{"@x", "y"}, "'@x; y"},
      {{"\tx"}, "'\tx"},
      {{"ok"}, "ok"},
  };
  for (const auto& e : errors) {
    Sample x;
    x.errors = e.errors;
    x.combinedSoc = 9;
    x.left.current_ma = -5;
    x.left.temp_cdeg = -150;
    // The numeric cells keep their minus sign bare (-5, -150). The apostrophe guard applies to the
    // errors text only.
    EXPECT_EQ(samples_csv({x}), header + "\n1970-01-01T00:00:00.000Z,0,,,-5,-150,,,,,,,,,,,9," + e.cell) << e.cell;
  }
}

// Each test gets a fresh app over its own data folder. SetUp stores one summary and two samples
// through the store functions, so battery_export finds id 1956066d5e2 on disk.
class BatteryExportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup(app));
    Session s;
    s.id = "1956066d5e2";
    // The quotes and the non-ASCII letter pass through the export's JSON writer, which the Python
    // check below must accept.
    s.deviceName = "Wireless \"Pellion\" é";
    s.startedAt = kStarted;
    s.sampleCount = 2;
    s.firstLeftSoc = 80;
    ASSERT_TRUE(save_session_summary(dir, s));
    Sample a;
    a.t = kStarted;
    a.left.soc = 80;
    a.left.current_ma = -200;
    a.left.source = LinkSource::from_byte(2);
    a.usb = ChargePolicy{"full", 100, std::nullopt};
    Sample b;
    b.t = kStarted + 1000;
    b.errors = {"a", "b,c"};
    ASSERT_TRUE(append_sample(dir, s.id, a));
    ASSERT_TRUE(append_sample(dir, s.id, b));
  }
  framework::Response call(std::string command, std::string_view args) {
    return invoke(app, std::move(command), args).get();
  }
  // Runs python3 over `script` with the file as its argument; its standard output.
  std::string python(const std::string& script, const fs::path& file) {
    // The script is wrapped in single quotes for the shell, so it must contain none. The path is
    // passed unquoted and must hold no spaces or shell characters.
    std::string cmd = "/usr/bin/python3 -c '" + script + "' " + file.string();
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose gives the shell's exit status, so a Python exception fails the case.
    EXPECT_EQ(::pclose(p), 0);
    return out;
  }

  testing::TestApp t;
  framework::App app = t.app();
  fs::path dir = t.data_dir() / "battery";
  fs::path out = t.home.path / "out";
};

TEST_F(BatteryExportCommand, DialogAnswers) {
  // An unknown id and one holding "../" both get "No such session" before any dialog opens.
  EXPECT_EQ(call("battery_export", R"({"id":"nope","csv":true})"), (framework::Response{false, "\"No such session\""}));
  EXPECT_EQ(call("battery_export", R"({"id":"../x","csv":true})"), (framework::Response{false, "\"No such session\""}));
  EXPECT_TRUE(t.dialog->shown.empty()) << "no dialog for a missing session";

  // With no choice set, the command still succeeds, but it replies false: nothing was saved. The
  // title, suggested name and single filter follow the csv flag.
  EXPECT_EQ(call("battery_export", R"({"id":"1956066d5e2","csv":true})"), (framework::Response{true, "false"}));
  ASSERT_EQ(t.dialog->shown.size(), 1u);
  EXPECT_EQ(t.dialog->shown[0].title, "Export session");
  EXPECT_EQ(t.dialog->shown[0].file_name, "pellion-session-2025-03-04T09-05-07-042Z.csv");
  EXPECT_FALSE(t.dialog->shown[0].directory);
  ASSERT_EQ(t.dialog->shown[0].filters.size(), 1u);
  EXPECT_EQ(t.dialog->shown[0].filters[0].name, "CSV file");
  EXPECT_EQ(t.dialog->shown[0].filters[0].extensions, std::vector<std::string>{"csv"});
  call("battery_export", R"({"id":"1956066d5e2","csv":false})");
  EXPECT_EQ(t.dialog->shown[1].filters[0].name, "JSON file");
  EXPECT_EQ(t.dialog->shown[1].file_name, "pellion-session-2025-03-04T09-05-07-042Z.json");

  // A location that is no local file, and a dialog that failed.
  t.dialog->choice = std::unexpected(framework::DialogError{"smb://host/x.csv is not a local file", true});
  // A DialogError flagged true (a location that is not local) is replaced by a fixed message. An
  // unflagged one keeps its own text.
  EXPECT_EQ(call("battery_export", R"({"id":"1956066d5e2","csv":true})"),
            (framework::Response{false, "\"URL is not a valid path\""}));
  t.dialog->choice = std::unexpected(framework::DialogError{"the save dialog failed (response -1)"});
  EXPECT_EQ(call("battery_export", R"({"id":"1956066d5e2","csv":true})"),
            (framework::Response{false, "\"the save dialog failed (response -1)\""}));

  // A folder that does not exist: the system's text, nothing left behind.
  t.dialog->choice = out / "missing" / "x.csv";
  // The OS text carries its code in Rust's style. No missing folder is created on the way.
  EXPECT_EQ(call("battery_export", R"({"id":"1956066d5e2","csv":true})"),
            (framework::Response{false, Json("No such file or directory (os error 2)").dump()}));
  EXPECT_FALSE(fs::exists(out / "missing"));
}

TEST_F(BatteryExportCommand, WrittenFilesReadByPython) {
  fs::create_directories(out);
  // JSON content under a ".csv" name, replacing what was there.
  t.dialog->choice = out / "x.csv";
  // A 10000-byte old file shows that the export replaces the whole file, not just its first bytes.
  write(out / "x.csv", std::string(10000, 'z'));
  // The csv flag decides the content, not the chosen extension.
  EXPECT_EQ(call("battery_export", R"({"id":"1956066d5e2","csv":false})"), (framework::Response{true, "true"}));
  auto text = base::read_file(out / "x.csv").value();
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"pellion-telemetry-session\",\n  \"version\": 1,\n")) << text;
  // The file must equal json.dumps with indent 2 and ensure_ascii off: non-ASCII text is written
  // raw, and spacing and key order match byte for byte.
  EXPECT_EQ(python("import json,sys; t=open(sys.argv[1],encoding=\"utf-8\").read(); "
                   "sys.stdout.write(str(t == json.dumps(json.loads(t), indent=2, ensure_ascii=False)))",
                   out / "x.csv"),
            "True");
  // Only x.csv is left in the folder, so no side file from the write survives it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1) << "no temporary file left";

  t.dialog->choice = out / "y.csv";
  EXPECT_EQ(call("battery_export", R"({"id":"1956066d5e2","csv":true})"), (framework::Response{true, "true"}));
  // There are three rows (header and two samples) of 18 cells. The errors cell "a; b,c" comes back
  // whole because it was quoted.
  EXPECT_EQ(python("import csv,sys; rows=list(csv.reader(open(sys.argv[1],newline=\"\"))); "
                   "print(len(rows), len(rows[0]), rows[1][2], rows[1][4], rows[2][17])",
                   out / "y.csv"),
            "3 18 80 -200 a; b,c\n");
}

// A name that came in with a byte that is no UTF-8 is exported as U+FFFD, so the file stays JSON.
TEST_F(BatteryExportCommand, InvalidByteExportedAsReplacement) {
  fs::create_directories(out);
  Session s;
  s.id = "1956066d5e2";
  s.deviceName = "Pellion \xff";
  // session_export_text is called directly with no samples; no dialog is involved.
  write(out / "x.json", session_export_text(s, {}));
  EXPECT_EQ(python("import json,sys; print(json.load(open(sys.argv[1],encoding=\"utf-8\"))[\"session\"][\"deviceName\"] == \"Pellion \\ufffd\")",
                   out / "x.json"),
            "True\n");
}

// An export over an existing file keeps that file's permission bits; a new file gets 0666 less the
// umask.
TEST_F(BatteryExportCommand, ReplacedFileKeepsItsMode) {
  fs::create_directories(out);
  // The umask is read from the process, so a new file's expected mode (0666 less the mask) matches
  // this environment.
  const mode_t mask = testing::process_umask();
  struct Row {
    const char* name;
    std::optional<mode_t> before;  // nothing: no file there yet
    mode_t after;
  } rows[] = {
      {"private", 0600, 0600},
      {"shared with the group", 0640, 0640},
      {"new", std::nullopt, 0666 & ~mask},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path target = out / (std::string(r.name) + ".csv");
    if (r.before) {
      write(target, "old");
      // The old file gets its mode before the export, so the check at the end shows the
      // replacement carries that mode over.
      ASSERT_EQ(::chmod(target.c_str(), *r.before), 0);
    }
    t.dialog->choice = target;
    EXPECT_EQ(call("battery_export", R"({"id":"1956066d5e2","csv":true})"), (framework::Response{true, "true"}));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Only the permission bits are compared; file-type bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, r.after);
    EXPECT_NE(base::read_file(target).value(), "old");
  }
}

}  // namespace
}  // namespace corvane
