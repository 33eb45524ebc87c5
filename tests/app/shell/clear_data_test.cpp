// clear_app_data: every step tried, failures joined in step order, the refusal during a flash, and
// the restart only when nothing failed.

#include <gtest/gtest.h>

#include <fstream>

#include "app/battery/battery.h"
#include "app/flash/flash.h"
#include "app/common/settings.h"
#include "app/shell/setup.h"
#include "app/vexa/vexa_account.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using testing::invoke;

using testing::write;

// The fixture's t holds the config, data and cache folders and the restart flag.
class ClearData : public testing::SetUpApp {
 protected:

  // Everything the program keeps on disk.
  void fill() {
    // Each file clear_app_data is expected to remove, including leftover .tmp files, plus an
    // enabled start-at-login entry.
    write(t.config_dir() / "settings.json", R"({"tray":false})");
    write(t.config_dir() / "settings.json.tmp");
    write(t.config_dir() / "vexa-account.json", R"({"token":"t"})");
    write(t.data_dir() / "heatmaps" / "a-b.json");
    write(t.data_dir() / "battery" / "s1.json");
    write(t.cache_dir() / "layouts" / "x.json");
    write(t.cache_dir() / "icons" / "k.svg");
    write(t.cache_dir() / "metadata.json");
    write(t.cache_dir() / "metadata.json.tmp");
    ASSERT_TRUE(start_at_login_entry_set(true));
  }
  // True when enabling or disabling the autostart entry succeeded.
  bool start_at_login_entry_set(bool on) { return on ? bool(app.autostart().enable()) : bool(app.autostart().disable()); }
  fs::path autostart_entry() { return app.autostart().entry_path(); }

  testing::Reply clear() { return invoke(app, "clear_app_data", "{}"); }
};

TEST_F(ClearData, ClearsEverythingAndRestartsWithoutReplying) {
  fill();
  // A non-default setting and an active recording, so the reset of both can be seen.
  app.state<SettingsStore>().set_vexa_staging(true);
  app.state<Recorder>().inner.lock()->recording = true;
  auto seq = testing::last_seq();

  auto reply = clear();
  EXPECT_TRUE(reply.handled);
  // A handled command with no answer: success shows only as the requested restart.
  EXPECT_FALSE(reply.answered()) << "the program restarts instead of answering";
  EXPECT_TRUE(t.restart_requested());

  EXPECT_FALSE(fs::exists(t.config_dir())) << "left empty, so removed";
  EXPECT_FALSE(fs::exists(t.data_dir()));
  EXPECT_FALSE(fs::exists(t.cache_dir()));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(app.state<SettingsStore>().snapshot(), Settings{});
  EXPECT_FALSE(app.state<AccountStore>().account.get().has_value());
  EXPECT_FALSE(app.state<Recorder>().inner.lock()->recording) << "the recording stops before its folder goes";

  // One Info notice, only after every step has succeeded.
  auto notices = testing::entries_since(seq, "corvane::app");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "Application data cleared");
  EXPECT_EQ(notices[0].level, base::LogLevel::Info);
}

// With nothing on disk, every step finds nothing to delete, which still counts as success.
TEST_F(ClearData, FreshInstallationSucceeds) {
  clear();
  EXPECT_TRUE(t.restart_requested());
}

// An unknown file keeps the cache folder alive, while the known entries beside it are removed.
TEST_F(ClearData, OtherFilesKeepTheirFolder) {
  fill();
  write(t.cache_dir() / "other.bin");
  clear();
  EXPECT_TRUE(t.restart_requested());
  EXPECT_TRUE(fs::exists(t.cache_dir() / "other.bin"));
  EXPECT_FALSE(fs::exists(t.cache_dir() / "layouts"));
  EXPECT_FALSE(fs::exists(t.cache_dir() / "metadata.json"));
  EXPECT_FALSE(fs::exists(t.config_dir()));
}

TEST_F(ClearData, FailuresAreJoinedInStepOrderAndPreventTheRestart) {
  // Which removal is blocked, and the start of the reply expected. The start-at-login error text
  // varies, so only its prefix is checked.
  struct Case {
    const char* name;
    bool settings_blocked, start_at_login_blocked;
    const char* reply;
  } cases[] = {
      {"settings", true, false, "settings: Is a directory (os error 21)"},
      {"start at login", false, true, "start at login: "},
      {"both", true, true, "settings: Is a directory (os error 21); start at login: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill();
    // A folder with something in it where a file should be cannot be deleted as a file.
    if (c.settings_blocked) {
      // A non-empty folder where the file was makes the file removal fail.
      fs::remove(t.config_dir() / "settings.json");
      write(t.config_dir() / "settings.json" / "inside");
    }
    if (c.start_at_login_blocked) {
      fs::remove(autostart_entry());
      write(autostart_entry() / "inside");
    }
    auto seq = testing::last_seq();
    auto r = clear().get();
    EXPECT_FALSE(r.ok);
    // The failed reply carries the joined error text as a JSON string.
    std::string text = Json::parse(r.json).get<std::string>();
    EXPECT_TRUE(text.starts_with(c.reply)) << text;
    EXPECT_FALSE(t.restart_requested());
    // The other steps ran regardless.
    EXPECT_FALSE(fs::exists(t.data_dir() / "heatmaps"));
    EXPECT_FALSE(fs::exists(t.data_dir() / "battery"));
    EXPECT_FALSE(fs::exists(t.config_dir() / "vexa-account.json"));
    EXPECT_FALSE(fs::exists(t.cache_dir() / "icons"));
    // The stored settings are reset in memory even though their file could not be removed.
    EXPECT_EQ(app.state<SettingsStore>().snapshot(), Settings{});

    auto notices = testing::entries_since(seq, "corvane::app");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "Couldn't clear all application data");
    EXPECT_EQ(notices[0].level, base::LogLevel::Error);
    // The Error notice's detail is the same text as the reply.
    EXPECT_EQ(notices[0].detail, text);

    // Cleans up with error_code overloads so nothing throws. The next case's fill then starts from
    // empty folders and an absent autostart entry.
    std::error_code ec;
    fs::remove_all(t.config_dir(), ec);
    fs::remove_all(autostart_entry(), ec);
  }
  // After the failed clears, startup options are at their defaults: tray is true although fill
  // wrote false.
  EXPECT_EQ(invoke(app, "get_startup", "{}").get().json, R"({"at_login":false,"minimized":false,"tray":true})");
}

TEST_F(ClearData, RefusesDuringAFlash) {
  fill();
  struct Case {
    const char* name;
    bool flash_active, cable_update;
  } cases[] = {{"flash run", true, false}, {"cable update", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flash_active) app.state<FlashRun>().inner.lock()->state = flash_state::Flashing{};
    std::shared_ptr<std::atomic<bool>> stop;
    // begin gives back the stop flag that end is later passed.
    if (c.cable_update) stop = app.state<CableUpdate>().shared->begin();
    // The refusal is a failed response whose body is a JSON string.
    EXPECT_EQ(clear().get(), (framework::Response{false, R"("A flash is already running.")"}));
    EXPECT_TRUE(fs::exists(t.config_dir() / "settings.json"));
    EXPECT_TRUE(fs::exists(t.data_dir() / "battery"));
    EXPECT_FALSE(t.restart_requested());
    // Both busy markers are reset so the next case is refused for its own reason alone.
    app.state<FlashRun>().inner.lock()->state = flash_state::SelectingFirmware{};
    app.state<CableUpdate>().shared->end(stop);
  }
}

}  // namespace
}  // namespace corvane
