/*
 * Exercises SettingsStore against real files in a temporary folder per test. It covers which file
 * texts load, which are ignored with a logged warning, and that loading never rewrites the file.
 * It pins down the pretty file form and the compact forms, compares the file form with Python's
 * json output, and checks that every change rewrites the whole record. An unparsed file is moved
 * aside at the first change, a failed write keeps the change in memory, and concurrent changes
 * leave the file equal to the last record.
 */
#include "app/common/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "app/shell/logs.h"
#include "base/file.h"

namespace {

namespace fs = std::filesystem;
using corvane::PinKey;
using corvane::Settings;
using corvane::SettingsStore;
using corvane::SmartLayerLink;
using corvane::Theme;

class SettingsFiles : public ::testing::Test {
 protected:
  // The logger is installed once for the whole suite, before any test reads the activity log.
  static void SetUpTestSuite() { corvane::install_logger(); }
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder, so tests do not
    // share files.
    char tmpl[] = "/tmp/corvane-settings-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The log's size at this point marks where this test's own messages begin.
    seen_ = base::ActivityLog::instance().snapshot().entries.size();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Messages logged since the test started.
  std::vector<std::string> logged() const {
    auto entries = base::ActivityLog::instance().snapshot().entries;
    std::vector<std::string> out;
    // Only entries from index seen_ on belong to this test; earlier ones, from other tests in the
    // process, are skipped.
    for (size_t i = seen_; i < entries.size(); ++i) out.push_back(entries[i].message);
    return out;
  }

  fs::path dir_;
  size_t seen_ = 0;
};

// Builds a default record and applies one change, so each expectation names only what differs from
// the defaults.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

TEST_F(SettingsFiles, ReadingRules) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    Settings expected;
    std::optional<std::string> warning;  // the reader's description in "ignoring unreadable"
  };
  // Every field gets a value that differs from its default, so any field the reader drops shows up
  // in the comparison.
  const std::string all_fields =
      R"({"pinned":{"pid":7,"layout_id":"l","bond":"b"},"update_check":false,"key_type_colors":true,"theme":"dark",)"
      R"("smart_layers":{"enabled":true,"links":[{"layer":1,"app":"a"}]},"known_ble":["k"],"start_minimized":true,)"
      R"("vexa_staging":true,"dismissed_radio":"1.2","tray":true})";
  // An unparsable text loads the defaults and logs why, while an absent file, an empty object or a
  // null pinned loads silently. One bad or duplicate field rejects the whole file, so vexa_staging
  // true is lost with it. An array is read by position.
  const Case cases[] = {
      {"no file", std::nullopt, Settings{}, std::nullopt},
      {"empty file", "", Settings{}, "EOF while parsing a value at line 1 column 0"},
      {"only null", "null", Settings{}, "invalid type: null, expected struct Settings at line 1 column 4"},
      {"empty object", "{}", Settings{}, std::nullopt},
      {"tray hidden", R"({"tray":false})", with([](Settings& s) { s.tray = false; }), std::nullopt},
      {"unknown key skipped", R"({"colour":{"x":[1,2,{"y":null}]},"vexa_staging":true})",
       with([](Settings& s) { s.vexa_staging = true; }), std::nullopt},
      {"theme twice", R"({"vexa_staging":true,"theme":"dark","theme":"light"})", Settings{},
       "duplicate field `theme` at line 1 column 43"},
      {"unknown theme", R"({"vexa_staging":true,"theme":"blue"})", Settings{},
       "unknown variant `blue`, expected `light` or `dark` at line 1 column 35"},
      {"theme as object", R"({"theme":{"dark":null}})", with([](Settings& s) { s.theme = Theme::Dark; }), std::nullopt},
      {"start_minimized null", R"({"vexa_staging":true,"start_minimized":null})", Settings{},
       "invalid type: null, expected a boolean at line 1 column 43"},
      {"pid too large", R"({"vexa_staging":true,"pinned":{"pid":70000}})", Settings{},
       "invalid value: integer `70000`, expected u16 at line 1 column 42"},
      {"pinned empty object", R"({"pinned":{}})", with([](Settings& s) { s.pinned = PinKey{}; }), std::nullopt},
      {"pinned null", R"({"pinned":null})", Settings{}, std::nullopt},
      {"link without layer", R"({"smart_layers":{"links":[{"app":"x"}]}})", Settings{},
       "missing field `layer` at line 1 column 37"},
      {"link without name", R"({"smart_layers":{"links":[{"layer":2,"app":"x"}]}})",
       with([](Settings& s) { s.smart_layers.links = {SmartLayerLink{2, "x", std::nullopt}}; }), std::nullopt},
      {"element form", "[null, true]", with([](Settings& s) { s.update_check = true; }), std::nullopt},
      {"element form too long", "[null,null,null,null,{},[],false,false,null,null,null]", Settings{},
       "invalid length 11, expected struct Settings with 10 elements at line 1 column 53"},
      {"link element form too short", R"({"smart_layers":[false,[[1]]]})", Settings{},
       "invalid length 1, expected struct SmartLayerLink with 3 elements at line 1 column 27"},
      {"trailing text", "{}\n}", Settings{}, "trailing characters at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{\"tray\":false}", Settings{}, "expected value at line 1 column 1"},
      {"all fields", all_fields, with([](Settings& s) {
         s.pinned = PinKey{7, "l", "b"};
         s.update_check = false;
         s.key_type_colors = true;
         s.theme = Theme::Dark;
         s.smart_layers = {true, {SmartLayerLink{1, "a", std::nullopt}}};
         s.known_ble = {"k"};
         s.start_minimized = true;
         s.vexa_staging = true;
         s.dismissed_radio = "1.2";
         s.tray = true;
       }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so no case reads another's file.
    fs::path path = dir_ / c.name / "settings.json";
    if (c.file) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << *c.file;
    }
    // Reset for each case, so logged() returns only this load's messages.
    seen_ = base::ActivityLog::instance().snapshot().entries.size();
    auto store = SettingsStore::load(path);
    EXPECT_EQ(store.snapshot(), c.expected);
    std::vector<std::string> expected_log;
    // A warning reads "ignoring unreadable", then the path, a colon and the reader's description.
    if (c.warning) expected_log.push_back("ignoring unreadable " + path.string() + ": " + *c.warning);
    EXPECT_EQ(logged(), expected_log);
    if (c.file) {
      EXPECT_EQ(base::read_file(path).value(), *c.file);  // left untouched
    }
  }
}

TEST_F(SettingsFiles, UnreadableFileIsQuiet) {
  fs::create_directories(dir_ / "settings.json");  // a directory where the file should be
  auto store = SettingsStore::load(dir_ / "settings.json");
  // A path that cannot be read as a file loads the defaults without any warning, unlike a file
  // whose text fails to parse.
  EXPECT_EQ(store.snapshot(), Settings{});
  EXPECT_TRUE(logged().empty());
}

TEST(SettingsForms, DefaultRecord) {
  // The file form indents two spaces, writes every field in a fixed order, and writes unset
  // optionals as null.
  EXPECT_EQ(corvane::settings_file_text(Settings{}),
            "{\n"
            "  \"pinned\": null,\n"
            "  \"update_check\": null,\n"
            "  \"key_type_colors\": null,\n"
            "  \"theme\": null,\n"
            "  \"smart_layers\": {\n"
            "    \"enabled\": false,\n"
            "    \"links\": []\n"
            "  },\n"
            "  \"known_ble\": [],\n"
            "  \"start_minimized\": false,\n"
            "  \"vexa_staging\": false,\n"
            "  \"dismissed_radio\": null,\n"
            "  \"tray\": null\n"
            "}");
  EXPECT_EQ(corvane::settings_compact(Settings{}),
            R"({"pinned":null,"update_check":null,"key_type_colors":null,"theme":null,"smart_layers":{"enabled":false,"links":[]},"known_ble":[],"start_minimized":false,"vexa_staging":false,"dismissed_radio":null,"tray":null})");
  // 0x1234 is 4660. The missing bond is left out of the compact pin key rather than written as
  // null.
  EXPECT_EQ(corvane::pin_key_compact(PinKey{0x1234, "abc", std::nullopt}), R"({"pid":4660,"layout_id":"abc"})");
  EXPECT_EQ(corvane::pin_key_compact(std::nullopt), "null");
  // A link's name is written only when set; the second link has none.
  EXPECT_EQ(corvane::smart_layers_compact({true, {SmartLayerLink{3, "firefox", "Firefox"}, SmartLayerLink{4, "x", {}}}}),
            R"({"enabled":true,"links":[{"layer":3,"app":"firefox","name":"Firefox"},{"layer":4,"app":"x"}]})");
}

// A record that stresses the writer: quotes, backslashes, control bytes, non-ASCII text, the
// largest u16 pid and the largest layer, 255.
Settings busy_record() {
  return with([](Settings& s) {
    s.pinned = PinKey{65535, "l\"ay\\out\x01\x7f", "\xc3\xa9t\xc3\xa9"};
    s.theme = Theme::Light;
    s.tray = false;
    s.smart_layers = {true, {SmartLayerLink{255, "org.gnome.Terminal", "Terminal \xf0\x9f\x96\xa5"},
                             SmartLayerLink{0, "\b\f\n\r\t", std::nullopt}}};
    s.known_ble = {"AA:BB", "\xe2\x80\xa8"};
    s.dismissed_radio = "2.0.0";
  });
}

// Our file form is what Python's json module writes for the same data.
TEST_F(SettingsFiles, FileFormMatchesPython) {
  Settings s = busy_record();
  fs::path in = dir_ / "compact.json", out = dir_ / "python.json";
  std::ofstream(in, std::ios::binary) << corvane::settings_compact(s);
  // Python reads the compact form and writes it with indent 2 and ensure_ascii off, so non-ASCII
  // characters stay as they are.
  std::string cmd = "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\"));"
                    " open(sys.argv[2],\"w\",encoding=\"utf-8\",newline=\"\").write(json.dumps(d, indent=2, ensure_ascii=False))' " +
                    in.string() + " " + out.string();
  // A non-zero exit, such as python3 missing at that path, fails the test here before the
  // comparison.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(corvane::settings_file_text(s), base::read_file(out).value());
  // And what we wrote reads back as the same record.
  EXPECT_EQ(corvane::read_settings(corvane::settings_file_text(s)).value(), s);
}

// A text that arrived with a byte that is no UTF-8 is saved as U+FFFD: the file still reads, and
// every other setting with it.
TEST_F(SettingsFiles, InvalidByteSavedAsReplacement) {
  fs::path path = dir_ / "settings.json";
  auto store = SettingsStore::load(path);
  store.set_theme(Theme::Light);
  // The bytes 0xff and 0xfe are never valid in UTF-8.
  store.link(2, "xterm\xff", "X\xfe");
  auto again = SettingsStore::load(path);
  EXPECT_EQ(again.snapshot().theme, Theme::Light);
  // EF BF BD is U+FFFD in UTF-8, and the earlier theme change survives the reload as well.
  EXPECT_EQ(again.snapshot().smart_layers.links,
            (std::vector<SmartLayerLink>{{2, "xterm\xef\xbf\xbd", "X\xef\xbf\xbd"}}));
}

TEST_F(SettingsFiles, ChangesWriteTheWholeRecord) {
  // The config and corvane folders do not exist yet; the first write must create them.
  fs::path path = dir_ / "config" / "corvane" / "settings.json";
  auto store = SettingsStore::load(path);
  EXPECT_FALSE(store.tray().has_value());
  Settings after = store.set_theme(Theme::Dark);
  EXPECT_EQ(after.theme, Theme::Dark);
  EXPECT_EQ(base::read_file(path).value(), corvane::settings_file_text(after));
  // No settings.json.tmp may remain after a successful write.
  EXPECT_FALSE(fs::exists(path.parent_path() / "settings.json.tmp"));

  store.link(1, "a", "A");
  store.link(2, "b", std::nullopt);
  // Links are keyed by app. Relinking a to layer 5 replaces its entry in place, still first, and
  // drops its name A, leaving two links.
  after = store.link(5, "a", std::nullopt);  // relinking keeps the place and count
  EXPECT_EQ(after.smart_layers.links,
            (std::vector<SmartLayerLink>{{5, "a", std::nullopt}, {2, "b", std::nullopt}}));
  // Unlinking an app that has no link changes nothing.
  after = store.unlink("zzz");
  EXPECT_EQ(after.smart_layers.links.size(), 2u);
  after = store.unlink("a");
  EXPECT_EQ(after.smart_layers.links, (std::vector<SmartLayerLink>{{2, "b", std::nullopt}}));
  store.set_smart_layers_enabled(true);
  store.set_pinned(PinKey{1, "x", std::nullopt});
  store.dismiss_radio("3.1");
  // A fresh load of the file gives back the record held in memory.
  EXPECT_EQ(SettingsStore::load(path).snapshot(), store.snapshot());

  // reset brings the record back to the defaults, and none of these changes logs anything.
  store.reset();
  EXPECT_EQ(store.snapshot(), Settings{});
  EXPECT_TRUE(logged().empty());
}

// A file that could not be parsed is the user's: the first change moves it to
// "settings.json.unreadable" (replacing an earlier one) before writing, and says where; later
// changes, and a file that was missing or readable, are written as ever.
TEST_F(SettingsFiles, UnparsedFileIsKeptBesideAtTheFirstChange) {
  const fs::path path = dir_ / "settings.json";
  const fs::path kept = dir_ / "settings.json.unreadable";
  const std::string mine = "{\"theme\": \"dark\", \"tray\": fals";
  // The text is cut off mid-value, so the reader cannot parse it.
  std::ofstream(path, std::ios::binary) << mine;
  // A file already at the kept name, which the move must replace.
  std::ofstream(kept, std::ios::binary) << "an earlier one";
  auto store = SettingsStore::load(path);
  // Loading logs only the parse warning.
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(base::read_file(path).value(), mine) << "reading writes nothing";

  Settings after = store.set_start_minimized(true);
  EXPECT_EQ(base::read_file(path).value(), corvane::settings_file_text(after));
  EXPECT_EQ(base::read_file(kept).value(), mine);
  auto entries = base::ActivityLog::instance().snapshot().entries;
  ASSERT_EQ(logged().size(), 2u);
  // The last entry is the move's own notice, at Info level on the settings target.
  const auto& info = entries.back();
  EXPECT_EQ(info.level, base::LogLevel::Info);
  EXPECT_EQ(info.target, corvane::kSettingsLog);
  EXPECT_EQ(info.message, "kept unreadable " + path.string() + " as " + kept.string());

  after = store.set_tray(false);
  EXPECT_EQ(base::read_file(path).value(), corvane::settings_file_text(after));
  EXPECT_EQ(base::read_file(kept).value(), mine) << "only the first change moves the file";
  EXPECT_EQ(logged().size(), 2u);

  // Missing, or readable: nothing is kept aside. (A store of its own path each: writers of one
  // path share the numbering of their copies.)
  for (bool readable : {false, true}) {
    SCOPED_TRACE(readable ? "readable" : "missing");
    const fs::path other = dir_ / (readable ? "readable" : "missing") / "settings.json";
    fs::create_directories(other.parent_path());
    if (readable) std::ofstream(other, std::ios::binary) << corvane::settings_file_text(after);
    seen_ = base::ActivityLog::instance().snapshot().entries.size();
    // Reset, so each pass checks that its own change logs nothing.
    auto again = SettingsStore::load(other);
    EXPECT_EQ(again.set_theme(Theme::Light).theme, Theme::Light);
    EXPECT_EQ(base::read_file(other).value(), corvane::settings_file_text(again.snapshot()));
    EXPECT_FALSE(fs::exists(other.parent_path() / "settings.json.unreadable"));
    EXPECT_TRUE(logged().empty());
  }
}

TEST_F(SettingsFiles, FailedWriteKeepsTheChange) {
  // A plain file named blocker stands where the settings folder must be, so the write fails with
  // "Not a directory".
  std::ofstream(dir_ / "blocker") << "a file where the folder should be";
  fs::path path = dir_ / "blocker" / "settings.json";
  auto store = SettingsStore::load(path);
  Settings after = store.set_start_minimized(true);
  EXPECT_TRUE(after.start_minimized);
  // The change stays in memory even though it never reached the disk.
  EXPECT_TRUE(store.snapshot().start_minimized);
  EXPECT_EQ(logged(), std::vector<std::string>{"failed to save " + path.string() + ": Not a directory (os error 20)"});
}

TEST_F(SettingsFiles, LeftoverTemporaryIsReplaced) {
  fs::path path = dir_ / "settings.json";
  // A half-written temporary file; the next write overwrites it and leaves none behind.
  std::ofstream(dir_ / "settings.json.tmp") << "{ half written";
  auto store = SettingsStore::load(path);
  Settings after = store.set_tray(false);
  EXPECT_EQ(base::read_file(path).value(), corvane::settings_file_text(after));
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

// Many changes at once: the file ends whole and equal to the record after the last change.
TEST_F(SettingsFiles, ConcurrentChangesLeaveTheLastRecord) {
  fs::path path = dir_ / "settings.json";
  auto store = SettingsStore::load(path);
  std::vector<std::thread> threads;
  // Eight threads each link 50 apps named from t*100+i, which is unique across threads. No link
  // replaces another, so 400 must remain.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) store.link(static_cast<uint8_t>(i), "app" + std::to_string(t * 100 + i), std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  Settings final_record = store.snapshot();
  EXPECT_EQ(final_record.smart_layers.links.size(), 400u);
  // The file must equal the final record; if an older record's write landed last, the file would
  // differ here.
  EXPECT_EQ(base::read_file(path).value(), corvane::settings_file_text(final_record));
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

}  // namespace
