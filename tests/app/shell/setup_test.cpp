// Setup: where the three directories come from, the start-up files, the states it registers and
// the one way it fails without a display (a directory that cannot be determined).

#include <gtest/gtest.h>

#include <fstream>

#include "app/battery/battery.h"
#include "app/battery/heatmap.h"
#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/desktop/appwatch.h"
#include "app/desktop/deep_link.h"
#include "app/desktop/smart_layers.h"
#include "app/desktop/tray_menu.h"
#include "app/desktop/program_update.h"
#include "app/diagnostics/freeze.h"
#include "app/flash/flash.h"
#include "app/flash/radio.h"
#include "app/common/settings.h"
#include "app/shell/setup.h"
#include "app/vexa/vexa.h"
#include "app/vexa/vexa_account.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::kIdentifier;
using testing::TestApp;

using testing::write;

TEST(Setup, DirectoriesFollowTheEnvironment) {
  struct Case {
    const char* name;
    TestApp::Env env;  // "~" stands for the temporary home
    std::optional<std::string> passwd;
    const char *config, *data, *cache;  // relative to the home
  } cases[] = {
      {"home only", {{"HOME", "~"}}, {}, ".config", ".local/share", ".cache"},
      {"absolute variables",
       {{"HOME", "~"}, {"XDG_CONFIG_HOME", "~/c"}, {"XDG_DATA_HOME", "~/d"}, {"XDG_CACHE_HOME", "~/k"}},
       {},
       "c",
       "d",
       "k"},
      {"relative variables ignored",
       {{"HOME", "~"}, {"XDG_CONFIG_HOME", "c"}, {"XDG_DATA_HOME", "./d"}, {"XDG_CACHE_HOME", "k/"}},
       {},
       ".config",
       ".local/share",
       ".cache"},
      {"empty variables ignored", {{"HOME", "~"}, {"XDG_CONFIG_HOME", ""}}, {}, ".config", ".local/share", ".cache"},
      {"empty home: password database", {{"HOME", ""}}, "~", ".config", ".local/share", ".cache"},
      {"no home: password database", {}, "~", ".config", ".local/share", ".cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    // Replaces a leading "~" with the temporary home's path; other values pass through unchanged.
    auto expand = [&](std::string v) { return v.starts_with("~") ? home.path.string() + v.substr(1) : v; };
    TestApp::Env env;
    for (const auto& [k, v] : c.env) env[k] = expand(v);
    // A missing passwd value means the password database has no entry, which leaves no home to
    // fall back on.
    TestApp t(env, c.passwd ? std::optional(expand(*c.passwd)) : std::nullopt);
    auto app = t.app();
    // Relative and empty XDG variables are ignored, so "c", "./d" and "k/" all fall back to the
    // home-based defaults.
    ASSERT_TRUE(setup(app));
    EXPECT_EQ(app.state<SettingsStore>().path(), home.path / c.config / kIdentifier / "settings.json");
    EXPECT_EQ(app.state<AccountStore>().path, home.path / c.config / kIdentifier / "vexa-account.json");
    EXPECT_EQ(app.state<HeatmapStore>().dir, home.path / c.data / kIdentifier);
    EXPECT_EQ(app.state<BatteryStore>().folder, home.path / c.data / kIdentifier / "battery");
    EXPECT_EQ(app.state<Cache>().dir, home.path / c.cache / kIdentifier);
    // Paths are only resolved here; nothing is created under the home until a store writes.
    EXPECT_TRUE(fs::is_empty(home.path)) << "determining a directory creates nothing";
  }
}

TEST(Setup, EndsWithUnknownPathWhenNoDirectoryCanBeDetermined) {
  // No variables and no password entry, so not even the configuration directory can be found.
  TestApp t(TestApp::Env{}, std::nullopt);
  auto app = t.app();
  auto result = setup(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unknown path");
  // States registered before the first directory lookup survive the failure, while the settings
  // store, which needs that directory, is never registered; this shows the order setup follows.
  EXPECT_NE(app.try_state<ConnectionState>(), nullptr);
  EXPECT_NE(app.try_state<FlashRun>(), nullptr);
  EXPECT_NE(app.try_state<CableUpdate>(), nullptr);
  EXPECT_EQ(app.try_state<SettingsStore>(), nullptr);
}

TEST(Setup, EndsBeforeTheBatteryStatesWithoutADataDirectory) {
  testing::TempDir dir;
  // Configuration and cache directories are given but no data directory, since neither HOME nor
  // XDG_DATA_HOME is set.
  TestApp t(TestApp::Env{{"XDG_CONFIG_HOME", (dir.path / "c").string()}, {"XDG_CACHE_HOME", (dir.path / "k").string()}},
            std::nullopt);
  auto app = t.app();
  auto result = setup(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unknown path");
  // Setup gets past the configuration-based states and stops at the first state that needs the
  // data directory.
  EXPECT_NE(app.try_state<AccountStore>(), nullptr);
  EXPECT_NE(app.try_state<PrivateLayouts>(), nullptr);
  EXPECT_EQ(app.try_state<HeatmapStore>(), nullptr);

  // The battery step, called on its own, fails the same way and registers neither of its two
  // states.
  auto alone = setup_battery(app);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "unknown path");
  EXPECT_EQ(app.try_state<BatteryStore>(), nullptr);
  EXPECT_EQ(app.try_state<Recorder>(), nullptr);
}

TEST(Setup, RegistersEveryStateAndKeepsTheFirstValues) {
  TestApp t;
  auto app = t.app();
  // This is absent before setup, so it is setup and not TestApp that registers it; TestApp
  // registers only the radio state up front.
  EXPECT_EQ(app.try_state<SmartLayerState>(), nullptr);
  ASSERT_TRUE(setup(app));
  EXPECT_NE(app.try_state<ConnectionState>(), nullptr);
  EXPECT_NE(app.try_state<FlashRun>(), nullptr);
  EXPECT_NE(app.try_state<CableUpdate>(), nullptr);
  EXPECT_NE(app.try_state<SettingsStore>(), nullptr);
  EXPECT_NE(app.try_state<Cache>(), nullptr);
  EXPECT_NE(app.try_state<AccountStore>(), nullptr);
  EXPECT_NE(app.try_state<PrivateLayouts>(), nullptr);
  EXPECT_NE(app.try_state<HeatmapStore>(), nullptr);
  EXPECT_NE(app.try_state<BatteryStore>(), nullptr);
  EXPECT_NE(app.try_state<Recorder>(), nullptr);
  EXPECT_NE(app.try_state<DeviceMap>(), nullptr);
  EXPECT_NE(app.try_state<TrayState>(), nullptr);
  EXPECT_NE(app.try_state<SmartLayerState>(), nullptr);
  EXPECT_NE(app.try_state<AppWatch>(), nullptr);
  EXPECT_NE(app.try_state<PendingUpdate>(), nullptr);
  EXPECT_NE(app.try_state<RadioState>(), nullptr);
  EXPECT_NE(app.try_state<FreezeState>(), nullptr);
  EXPECT_NE(app.try_state<PendingLink>(), nullptr);

  auto* first = &app.state<SettingsStore>();
  auto first_path = first->path();
  // Points the configuration directory elsewhere before a second setup; the store keeps both its
  // object address and its first path, so setup never replaces a state already registered.
  t.env["XDG_CONFIG_HOME"] = (t.home.path / "elsewhere").string();
  ASSERT_TRUE(setup(app));
  EXPECT_EQ(&app.state<SettingsStore>(), first);
  EXPECT_EQ(app.state<SettingsStore>().path(), first_path);
}

TEST(SetupDeathTest, RequiredLookupOfAStateNeverRegisteredNamesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestApp t;
  auto app = t.app();
  // A required lookup of an unregistered state aborts with a message that names the state's type.
  EXPECT_DEATH(app.state<FreezeState>(), "corvane_lib::freeze::FreezeState");
}

// Each file is read on its own, so a broken settings file leaves the account untouched and the
// reverse. Files in array form are accepted. A duplicated key, trailing text or a byte-order mark
// each rejects that file with one warning. A missing or empty token gives no account; only the
// missing one warns.
TEST(Setup, ReadsTheStartUpFilesIndependently) {
  struct Case {
    const char* name;
    std::optional<std::string> settings, account;
    bool minimized;
    std::optional<std::string> token;
    int settings_warnings, account_warnings;
  } cases[] = {
      {"no files", {}, {}, false, {}, 0, 0},
      {"both good", R"({"start_minimized":true})", R"({"token":"t1","name":"Ada"})", true, "t1", 0, 0},
      {"array forms", R"([null,null,null,null,{},[],true])", R"(["t2"])", true, "t2", 0, 0},
      {"bad settings, good account", "{", R"({"token":"t3"})", false, "t3", 1, 0},
      {"empty settings", "", {}, false, {}, 1, 0},
      {"good settings, account without token", R"({"start_minimized":true})", R"({"name":"x"})", true, {}, 0, 1},
      {"account key twice", {}, R"({"token":"a","token":"b"})", false, {}, 0, 1},
      {"empty token", {}, R"({"token":"","name":"x"})", false, {}, 0, 0},
      {"trailing text", R"({} x)", R"({"token":"t"} x)", false, {}, 1, 1},
      {"byte-order marks", "\xEF\xBB\xBF{\"start_minimized\":true}", "\xEF\xBB\xBF{\"token\":\"t\"}", false, {}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    auto config = t.config_dir();
    if (c.settings) write(config / "settings.json", *c.settings);
    if (c.account) write(config / "vexa-account.json", *c.account);
    // The sequence number is taken before the application starts, so that only the warnings from
    // this setup are counted.
    auto seq = testing::last_seq();
    auto app = t.app();
    ASSERT_TRUE(setup(app));
    EXPECT_EQ(app.state<SettingsStore>().start_minimized(), c.minimized);
    auto account = app.state<AccountStore>().account.get();
    EXPECT_EQ(account ? std::optional(account->token) : std::nullopt, c.token);

    auto settings_warnings = testing::entries_since(seq, "corvane_lib::settings");
    auto account_warnings = testing::entries_since(seq, "corvane_lib::vexa_account");
    EXPECT_EQ(settings_warnings.size(), size_t(c.settings_warnings));
    ASSERT_EQ(account_warnings.size(), size_t(c.account_warnings));
    for (const auto& w : account_warnings) {
      EXPECT_EQ(w.level, base::LogLevel::Warn);
      // Each account warning names the file's full path before the parser's reason.
      EXPECT_TRUE(w.message.starts_with("ignoring unreadable " + (config / "vexa-account.json").string() + ": "))
          << w.message;
    }
  }
}

TEST(Setup, LogsTheStartNotice) {
  TestApp t;
  auto app = t.app();
  auto seq = testing::last_seq();
  ASSERT_TRUE(setup(app));
  // The first notice under this target carries the name and version from the test's package
  // context.
  auto notices = testing::entries_since(seq, "corvane::app");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].message, "Corvane 2.1.1 started");
  EXPECT_EQ(notices[0].level, base::LogLevel::Info);
}

}  // namespace
}  // namespace corvane
