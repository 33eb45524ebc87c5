// The bodies the shell answers: settings, state reads, heat maps, battery sessions, the activity
// log's export and start at login, each called through the dispatcher as the page calls them.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <sys/resource.h>
#include <sys/stat.h>

#include "app/battery/battery.h"
#include "app/battery/heatmap.h"
#include "app/connection/device_map.h"
#include "app/desktop/appwatch.h"
#include "app/diagnostics/freeze.h"
#include "app/shell/log_export.h"
#include "app/shell/setup.h"
#include "base/file.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using testing::invoke;

using testing::write;

// Fixture built on testing::SetUpApp, which supplies the test's `t` folders and clipboard and
// dialog doubles, the set-up `app`, and `call` to run a command through the dispatcher.
class Commands : public testing::SetUpApp {
 protected:
  // Dereferences the read result, so only call it after a command has written settings.json into
  // the configuration folder.
  std::string settings_file() { return *base::read_file(t.config_dir() / "settings.json"); }
};

// The exact text get_settings answers when no settings file exists; it is compared as a whole
// string, so member order and spacing must match the reply.
constexpr std::string_view kDefaults =
    R"({"pinned":null,"update_check":null,"key_type_colors":null,"theme":null,"smart_layers":{"enabled":false,)"
    R"("links":[]},"known_ble":[],"start_minimized":false,"vexa_staging":false,"dismissed_radio":null,"tray":null})";

// Reading the defaults must not create the configuration folder; each setter must answer the whole
// settings record, and the file must then hold that same record.
TEST_F(Commands, SettingsChangesReplyWithTheRecordAndWriteTheFile) {
  EXPECT_EQ(call("get_settings"), (framework::Response{true, std::string(kDefaults)}));
  EXPECT_FALSE(fs::exists(t.config_dir())) << "reading the settings writes nothing";

  // reply_contains is a fragment looked for in the reply text, not the whole reply.
  struct Case {
    const char* command;
    const char* args;
    const char* reply_contains;
  } cases[] = {
      {"set_theme", R"({"theme":"dark"})", R"("theme":"dark")"},
      {"set_theme", R"({"theme":{"light":null}})", R"("theme":"light")"},
      {"set_update_check", R"({"enabled":false})", R"("update_check":false)"},
      {"set_key_type_colors", R"({"enabled":true})", R"("key_type_colors":true)"},
      {"set_start_minimized", R"({"enabled":true})", R"("start_minimized":true)"},
      {"set_vexa_staging", R"({"enabled":true})", R"("vexa_staging":true)"},
      {"set_tray", R"({"enabled":false})", R"("tray":false)"},
      {"set_smart_layers_enabled", R"({"enabled":true})", R"("smart_layers":{"enabled":true)"},
      {"set_pinned", R"({"pinned":{"layout_id":"xR9"}})", R"("pinned":{"pid":0,"layout_id":"xR9"})"},
      {"set_pinned", R"({"pinned":null})", R"("pinned":null)"},
  };
  // Besides plain values, the cases cover two argument forms: a theme sent as an object whose only
  // key is the variant, and a pinned record with no pid, which is answered with pid 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_NE(r.json.find(c.reply_contains), std::string::npos) << r.json;
    // Compares the whole Response, ok flag included, so the setter's reply equals what a later
    // get_settings reads back.
    EXPECT_EQ(r, call("get_settings"));
    // The reply is parsed and formatted with dump_file, so file and reply must hold the same
    // record even though their layouts differ.
    EXPECT_EQ(base::json::dump_file(Json::parse(r.json)), settings_file()) << "the file holds the replied record";
  }
  // Checked once after all ten writes: no settings.json.tmp is left beside the settings file.
  EXPECT_FALSE(fs::exists(t.config_dir() / "settings.json.tmp"));
}

// The configuration folder is private whichever writer makes it (the account's sign-in makes it in
// the Vexa tests); the data folders get 0777 less the umask.
TEST_F(Commands, FolderModes) {
  // Keeps only the permission bits; a failed stat is reported through EXPECT_EQ and the zeroed
  // mode is returned.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // The folder must be absent first, so the mode seen is the one the settings write gives the
  // folder it creates.
  ASSERT_FALSE(fs::exists(t.config_dir()));
  ASSERT_TRUE(call("set_theme", R"({"theme":"dark"})").ok);
  // 0700 whatever the process umask is, unlike the data folders below.
  EXPECT_EQ(mode_of(t.config_dir()), 0700u);

  ASSERT_FALSE(fs::exists(t.data_dir()));
  // Storing a heat map creates both the data folder and its heatmaps folder.
  ASSERT_TRUE(call("put_heatmap", R"({"layoutId":"L","revisionId":"R","record":{"enabled":true}})").ok);
  // For example, with a umask of 022 both folders are expected at 0755.
  EXPECT_EQ(mode_of(t.data_dir()), 0777u & ~testing::process_umask());
  EXPECT_EQ(mode_of(t.data_dir() / "heatmaps"), 0777u & ~testing::process_umask());
}

TEST_F(Commands, SmartLayerLinks) {
  call("link_smart_layer", R"({"layer":1,"app":"a","name":"A"})");
  call("link_smart_layer", R"({"layer":2,"app":"b"})");
  // The third call gives no name, so the name "A" from the first call is gone from the reply and
  // the entry for "a" stays first.
  auto r = call("link_smart_layer", R"({"layer":3,"app":"a"})");
  EXPECT_NE(r.json.find(R"("links":[{"layer":3,"app":"a"},{"layer":2,"app":"b"}])"), std::string::npos)
      << "relinking keeps the position and replaces layer and name: " << r.json;

  // A hand-edited file may link one application twice; unlinking removes both.
  write(t.config_dir() / "settings.json",
        R"({"smart_layers":{"links":[{"layer":1,"app":"x"},{"layer":2,"app":"y"},{"layer":3,"app":"x"}]}})");
  // The hand-written file is copied into a new TestApp's configuration folder, so that app's setup
  // reads it.
  testing::TestApp fresh;
  fs::create_directories(fresh.config_dir());
  fs::copy_file(t.config_dir() / "settings.json", fresh.config_dir() / "settings.json");
  auto app2 = fresh.app();
  ASSERT_TRUE(setup(app2));
  // get() waits for the reply; the reply's links keep only "y".
  r = invoke(app2, "unlink_smart_layer", R"({"app":"x"})").get();
  EXPECT_NE(r.json.find(R"("links":[{"layer":2,"app":"y"}])"), std::string::npos) << r.json;
  // Unlinking an application that has no link leaves the record as it was and answers it again.
  auto again = invoke(app2, "unlink_smart_layer", R"({"app":"nobody"})").get();
  EXPECT_EQ(again, r);
}

// A settings save that cannot be written still answers the changed record and logs one warning.
TEST_F(Commands, SettingsWriteFailureOnlyWarns) {
  // A file where the configuration folder should be: no write can succeed.
  write(t.config_dir().parent_path() / "blocker", "");
  // XDG_CONFIG_HOME points at a regular file, so no configuration folder can be created beneath
  // it.
  t.env["XDG_CONFIG_HOME"] = (t.config_dir().parent_path() / "blocker").string();
  // The modified environment is copied so that a second TestApp is built with the blocked
  // configuration path.
  testing::TestApp::Env env = t.env;
  testing::TestApp blocked(env);
  auto app2 = blocked.app();
  ASSERT_TRUE(setup(app2));
  // Marks the log position so entries_since counts only what the next command logs.
  auto seq = testing::last_seq();
  auto r = invoke(app2, "set_tray", R"({"enabled":false})").get();
  EXPECT_TRUE(r.ok);
  EXPECT_NE(r.json.find(R"("tray":false)"), std::string::npos);
  // The change is kept in memory although the file was not written: get_settings answers the same
  // record.
  EXPECT_EQ(invoke(app2, "get_settings", "{}").get(), r);
  auto warnings = testing::entries_since(seq, "corvane_lib::settings");
  // Exactly one warning under corvane_lib::settings.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("failed to save ")) << warnings[0].message;
}

TEST_F(Commands, StateReads) {
  EXPECT_EQ(call("list_devices").json, "[]");
  EXPECT_EQ(call("get_freeze_notice").json, "null");
  // The installed applications differ from machine to machine, so only the array form is checked.
  EXPECT_TRUE(call("list_apps").json.starts_with("[")) << "this machine's applications";
  // With no backend named in CVN_APPWATCH_BACKEND, tracking reports Unavailable with that reason
  // and no focused app.
  EXPECT_EQ(call("get_active_app").json,
            R"({"app":null,"tracking":{"Unavailable":{"reason":"no backend named by CVN_APPWATCH_BACKEND"}}})");
  EXPECT_EQ(call("app_version").json, R"("2.1.1")");

  {
    // The block ends the write access to the device map before list_devices reads it.
    auto devices = app.state<DeviceMap>().devices.write();
    DeviceInfo usb;
    usb.id = "usb:1";
    usb.friendly_name = "Pellion";
    usb.pid = 0x1001;
    DeviceInfo ble;
    ble.id = "ble:0";
    ble.model = dorn::core::KeyboardModel::WirelessPellion;
    // A device whose kind carries a bootloader kind is reported as {"Bootloader":"EmberlokV2"}.
    ble.kind = DeviceKind{static_cast<uint8_t>(dorn::core::BootloaderKind::EmberlokV2)};
    ble.transport = Transport::Ble;
    ble.presence = Presence::Paired;
    ble.bond = "00ff";
    (*devices)[usb.id] = usb;
    (*devices)[ble.id] = ble;
  }
  // usb:1 was added first, yet the reply lists ble:0 before it.
  auto list = Json::parse(call("list_devices").json);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "ble:0");
  EXPECT_EQ(list[0]["kind"], Json::parse(R"({"Bootloader":"EmberlokV2"})"));
  EXPECT_EQ(list[0]["model"], "WirelessPellion");
  EXPECT_EQ(list[1]["id"], "usb:1");
  // The USB device keeps its default kind, answered as "Keyboard", and its unset model is answered
  // as null.
  EXPECT_EQ(list[1]["kind"], "Keyboard");
  EXPECT_EQ(list[1]["model"], nullptr);

  *app.state<FreezeState>().notice.lock() = FreezeNotice{"ble:0", 3};
  // Setting the notice directly is enough for get_freeze_notice to answer it as an object.
  EXPECT_EQ(call("get_freeze_notice").json, R"({"device_id":"ble:0","freezes":3})");
}

// Uses a bare TestApp instead of the fixture, so an AppWatch can be put in place before setup
// runs.
TEST(ActiveApp, FocusedApplicationAndBackend) {
  testing::TestApp t;
  auto app = t.app();
  // Registered first, so setup's own registration keeps this one.
  app.emplace<AppWatch>(std::vector{AppInfo{.id = "org.gnome.Terminal", .name = "Terminal", .icon = {}, .startup_wm_class = {}}},
                        Tracking{TrackingActive{"X11"}});
  // The focused application is what get_active_app answers as "app".
  app.state<AppWatch>().focused.id = "org.gnome.Terminal";
  ASSERT_TRUE(setup(app));
  EXPECT_EQ(invoke(app, "get_active_app", "{}").get().json,
            R"({"app":"org.gnome.Terminal","tracking":{"Active":{"backend":"X11"}}})");
  // Empty optional fields of an AppInfo are answered as null.
  EXPECT_EQ(invoke(app, "list_apps", "{}").get().json, R"([{"id":"org.gnome.Terminal","name":"Terminal","icon":null,"startup_wm_class":null}])");
}

TEST_F(Commands, SignOutDeletesTheAccountAndLogs) {
  auto seq = testing::last_seq();
  // With no account file, signing out still succeeds and answers null.
  EXPECT_EQ(call("vexa_sign_out"), (framework::Response{true, "null"})) << "nobody signed in";
  write(t.config_dir() / "vexa-account.json", R"({"token":"t"})");
  // A leftover temporary account file is removed along with the account file.
  write(t.config_dir() / "vexa-account.json.tmp", "x");
  EXPECT_EQ(call("vexa_sign_out"), (framework::Response{true, "null"}));
  EXPECT_FALSE(fs::exists(t.config_dir() / "vexa-account.json"));
  EXPECT_FALSE(fs::exists(t.config_dir() / "vexa-account.json.tmp"));
  // The two sign-outs since the mark leave two entries under corvane::vexa.
  EXPECT_EQ(testing::entries_since(seq, "corvane::vexa").size(), 2u);

  // A folder with content at the account path cannot be removed as a file, so the command fails.
  fs::create_directories(t.config_dir() / "vexa-account.json" / "inside");
  auto r = call("vexa_sign_out");
  EXPECT_FALSE(r.ok);
  // The failure is the system error text with its number, sent as a JSON string.
  EXPECT_EQ(r.json, Json("Is a directory (os error 21)").dump());
}

TEST_F(Commands, Heatmaps) {
  auto dir = t.data_dir() / "heatmaps";
  // The layout and revision ids are joined as layout-revision.json; "/" and "." become "_", so
  // "a/b" and "1.2" give a_b-1_2.json.
  EXPECT_EQ(heatmap_path(t.data_dir(), "a/b", "1.2"), dir / "a_b-1_2.json");
  EXPECT_EQ(heatmap_path(t.data_dir(), "\xc3\xa9t\xc3\xa9", "r"), dir / "_t_-r.json") << "one _ per character";

  // file is the stored text, or nothing when no file is written; warnings is the count expected
  // under corvane_lib::heatmap.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* reply;
    size_t warnings;
  } cases[] = {
      {"never stored", {}, R"({"enabled":false,"heatmap":{"layers":[]}})", 0},
      {"enabled only", R"( {"enabled": true} )", R"({"enabled":true,"heatmap":{"layers":[]}})", 0},
      {"array form", R"([true,{"layers":[[1,2],[3]]}])", R"({"enabled":true,"heatmap":{"layers":[[1,2],[3]]}})", 0},
      {"unknown member", R"({"enabled":true,"x":[1]})", R"({"enabled":true,"heatmap":{"layers":[]}})", 0},
      {"member twice", R"({"enabled":true,"enabled":false})", R"({"enabled":false,"heatmap":{"layers":[]}})", 1},
      {"trailing text", R"({"enabled":true}])", R"({"enabled":false,"heatmap":{"layers":[]}})", 1},
      {"wrong type", R"({"enabled":"yes"})", R"({"enabled":false,"heatmap":{"layers":[]}})", 1},
      {"byte-order mark", "\xEF\xBB\xBF{\"enabled\":true}", R"({"enabled":false,"heatmap":{"layers":[]}})", 1},
  };
  // Cases in order: a missing file answers the disabled default silently, and the object and
  // [enabled, heatmap] array forms are both read, with unknown members ignored. A repeated member,
  // trailing text, a wrong type or a leading byte-order mark each answer the default with one
  // warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload keeps a missing folder from throwing on the first case.
    fs::remove_all(dir, ec);
    // L1-R1.json is the name heatmap_path gives for layout L1 and revision R1.
    if (c.file) write(dir / "L1-R1.json", *c.file);
    auto seq = testing::last_seq();
    EXPECT_EQ(call("get_heatmap", R"({"layoutId":"L1","revisionId":"R1"})").json, c.reply);
    auto warnings = testing::entries_since(seq, "corvane_lib::heatmap");
    ASSERT_EQ(warnings.size(), c.warnings);
    if (c.warnings) {
      // The warning names the file's full path, followed by ": " and the reason.
      EXPECT_TRUE(warnings[0].message.starts_with("ignoring unreadable " + (dir / "L1-R1.json").string() + ": "));
    }
  }
}

TEST_F(Commands, BatterySessions) {
  auto dir = t.data_dir() / "battery";
  // Builds a session summary; the doubled braces are fmt's escape for literal braces.
  auto summary = [](std::string id, int started, int count) {
    return fmt::format(R"({{"id":"{}","transport":"ble","deviceName":"Wireless Pellion","startedAt":{},"sampleCount":{}}})",
                       id, started, count);
  };
  write(dir / "s10.json", summary("s10", 10, 2));
  write(dir / "s30.json", summary("s30", 30, 0));
  write(dir / "s20.json", summary("s20", 20, 2));
  // Two samples 3500 apart in t, which the stats below give as duration_s 3.5.
  write(dir / "s20.jsonl", "{\"t\":1000,\"left\":{},\"right\":{}}\n{\"t\":4500,\"left\":{},\"right\":{}}\n");
  // An unreadable summary is left out of the list, so three sessions are expected.
  write(dir / "broken.json", "{");

  auto list = Json::parse(call("battery_sessions").json);
  // Listed newest first by startedAt: 30, 20, 10.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["session"]["id"], "s30");
  EXPECT_EQ(list[1]["session"]["id"], "s20");
  EXPECT_EQ(list[2]["session"]["id"], "s10");
  EXPECT_EQ(list[1]["stats"]["duration_s"], 3.5);
  // s30 has no samples file, so its duration is 0.0.
  EXPECT_EQ(list[0]["stats"]["duration_s"], 0.0);

  // Unchanged sample counts: the statistics come from the cache, not from the files.
  fs::remove(dir / "s20.jsonl");
  // s20's samples are gone, but its sample count is still 2, so the earlier 3.5 is answered again.
  EXPECT_EQ(Json::parse(call("battery_sessions").json)[1]["stats"]["duration_s"], 3.5);
  // A live recording whose count moved on is computed again.
  {
    // The recorder is locked only inside this block, so battery_sessions can take the lock
    // afterwards.
    auto r = app.state<Recorder>().inner.lock();
    Session live;
    live.id = "s20";
    live.startedAt = 20;
    live.sampleCount = 3;
    r->session = live;
    r->recording = true;
  }
  // The live session's count of 3 differs from the stored 2, so the stats are computed again; with
  // s20.jsonl removed that gives 0.0.
  auto live = Json::parse(call("battery_sessions").json)[1];
  EXPECT_EQ(live["session"]["sampleCount"], 3);
  EXPECT_EQ(live["stats"]["duration_s"], 0.0);

  // An id containing a separator, a dot, or nothing at all is answered null instead of being read
  // as a path.
  for (const char* id : {"../s10", "s1.0", "", "s/10"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("battery_session", Json{{"id", id}}.dump()).json, "null");
  }
  auto one = Json::parse(call("battery_session", R"({"id":"s10"})").json);
  EXPECT_EQ(one["session"]["startedAt"], 10);
  // s10.jsonl was never written, so the session is answered with an empty samples array.
  EXPECT_EQ(one["samples"], Json::array());
}

TEST_F(Commands, LogExport) {
  auto logs = Json::parse(call("get_logs").json);
  // The log reply's first member is started_ms; the entries follow it.
  EXPECT_EQ(logs.begin().key(), "started_ms");
  // The device layer's threads may log beside this test (no Bluetooth here), so entries are found,
  // not taken from the end.
  auto started = std::ranges::find_if(logs["entries"], [](const Json& e) { return e["message"] == "Corvane 2.1.1 started"; });
  EXPECT_NE(started, logs["entries"].end());

  // A warning with a detail, pushed straight into the log the export reads.
  auto entry = base::new_log_entry(base::LogLevel::Warn, "corvane::keyboard", "Battery low");
  entry.detail = "left 5%";
  base::push_log_entry(entry);
  // The second argument fills the last field of the header line (left empty here) and the third
  // fills the Started line.
  auto text = log_export_text("2.1.1", "", "09:00");
  EXPECT_TRUE(text.starts_with("Corvane 2.1.1 \u00b7 Linux \u00b7 \nStarted 09:00\n\n")) << text;
  // The level is padded to five characters, then the target, the message and the detail in
  // brackets.
  EXPECT_NE(text.find(" WARN  corvane::keyboard: Battery low (left 5%)\n"), std::string::npos) << text;

  // copy_logs puts the export text on the clipboard double and answers null.
  EXPECT_EQ(call("copy_logs", R"({"exportedAt":"now","startedAt":"then"})"), (framework::Response{true, "null"}));
  EXPECT_TRUE(t.clipboard->text.starts_with("Corvane 2.1.1 \u00b7 Linux \u00b7 now\nStarted then\n\n"));
  // With a failure set on the clipboard double, copy_logs fails and answers that failure text.
  t.clipboard->failure = "no clipboard";
  EXPECT_EQ(call("copy_logs", R"({"exportedAt":"now","startedAt":"then"})"),
            (framework::Response{false, R"("no clipboard")"}));

  const char* save = R"({"fileName":"corvane.txt","exportedAt":"now","startedAt":"then"})";
  // The dialog double's default choice is a cancel, which is answered as true with "false".
  EXPECT_EQ(call("save_logs", save), (framework::Response{true, "false"})) << "cancelled";
  ASSERT_EQ(t.dialog->shown.size(), 1u);
  EXPECT_EQ(t.dialog->shown[0].title, "Save logs");
  EXPECT_EQ(t.dialog->shown[0].file_name, "corvane.txt");
  ASSERT_EQ(t.dialog->shown[0].filters.size(), 1u);
  EXPECT_EQ(t.dialog->shown[0].filters[0].name, "Text file");
  EXPECT_EQ(t.dialog->shown[0].filters[0].extensions, std::vector<std::string>{"txt"});
  EXPECT_EQ(t.dialog->shown[0].parent, std::nullopt) << "no parent window";
  EXPECT_EQ(t.dialog->shown[0].directory, std::nullopt) << "no starting folder";

  // Only a cancel reads as false: a failed dialog and a location that is no local file answer
  // their own texts, and nothing is written.
  for (const char* failure : {"the save dialog failed (response -1)",
                              "The URI “smb://host/share/x.txt” is not an absolute URI using the “file” scheme"}) {
    SCOPED_TRACE(failure);
    // The dialog double's choice becomes an error carrying the failure text.
    t.dialog->choice = std::unexpected(std::string(failure));
    EXPECT_EQ(call("save_logs", save), (framework::Response{false, Json(failure).dump()}));
  }

  auto target = t.home.path / "saved";
  // The target starts with 100000 bytes, so any leftover from the old content would show.
  write(target, std::string(100000, 'x'));
  t.dialog->choice = target;
  EXPECT_EQ(call("save_logs", save), (framework::Response{true, "true"}));
  auto saved = *base::read_file(target);
  EXPECT_TRUE(saved.starts_with("Corvane 2.1.1 \u00b7 Linux \u00b7 now\n")) << "replaced, not appended";
  // No run of 51 x characters remains, so none of the old content is left.
  EXPECT_EQ(saved.find('x' + std::string(50, 'x')), std::string::npos);

  // A save that fails part way (here the file-size limit) leaves the chosen file as it was, with
  // nothing beside it, and answers the system's error.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(t.home.path)) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  };
  const auto before = names();
  rlimit unlimited{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  rlimit small = unlimited;
  // The soft limit on file size is lowered to 4 bytes, far less than the export.
  small.rlim_cur = 4;
  // SIGXFSZ is ignored so that the oversized write fails with an error instead of ending the test
  // process.
  std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto too_large = call("save_logs", save);
  ::setrlimit(RLIMIT_FSIZE, &unlimited);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(too_large, (framework::Response{false, R"j("File too large (os error 27)")j"}));
  EXPECT_EQ(*base::read_file(target), saved);
  // The folder has the same entries as before the save, so no temporary file was left.
  EXPECT_EQ(names(), before);

  t.dialog->choice = t.home.path / "missing" / "saved.txt";
  auto failed = call("save_logs", save);
  // A chosen file whose folder does not exist fails with the system's text.
  EXPECT_EQ(failed, (framework::Response{false, R"j("No such file or directory (os error 2)")j"}));
}

TEST_F(Commands, StartAtLogin) {
  // Defaults: no autostart entry, not minimized, tray on.
  EXPECT_EQ(call("get_startup").json, R"({"at_login":false,"minimized":false,"tray":true})");
  // The autostart entry is a .desktop file named by the app identifier under the home's
  // .config/autostart.
  auto entry = t.home.path / ".config" / "autostart" / (std::string(testing::kIdentifier) + ".desktop");
  EXPECT_EQ(call("set_start_at_login", R"({"enabled":true})"), (framework::Response{true, "true"}));
  EXPECT_TRUE(fs::exists(entry));
  // Enabling again while the entry exists still answers true.
  EXPECT_EQ(call("set_start_at_login", R"({"enabled":true})"), (framework::Response{true, "true"}));
  call("set_tray", R"({"enabled":false})");
  call("set_start_minimized", R"({"enabled":true})");
  // get_startup reports the autostart entry together with the settings' start_minimized and tray
  // values.
  EXPECT_EQ(call("get_startup").json, R"({"at_login":true,"minimized":true,"tray":false})");
  EXPECT_EQ(call("set_start_at_login", R"({"enabled":false})"), (framework::Response{true, "false"}));
  // Disabling removes the entry file and answers false.
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace corvane
