/*
 * Tests a headless App built over a temporary home. framework::testing::headless_app gets a
 * context, a path resolver rooted at that home and an optional set of services. TempHome makes a
 * fresh folder with mkdtemp and removes it, ignoring errors, when the test ends. The tests check a
 * bare app's defaults, that the autostart entry is rewritten whole on each enable and removed on
 * disable, and the error text when its folder cannot be made.
 */
#include "framework/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"

namespace {

namespace fs = std::filesystem;

struct TempHome {
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "corvane-headless-XXXXXX").string();
    // mkdtemp rewrites the X's in pattern in place and returns that buffer.
    path = ::mkdtemp(pattern.data());
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

framework::App app_over(const fs::path& home, framework::testing::Services services = {}) {
  framework::AppContext context;
  context.package.name = "Corvane";
  context.identifier = "com.norvik.corvane";
  return framework::testing::headless_app(std::move(context),
                                          framework::testing::paths_under_home("com.norvik.corvane", home),
                                          std::move(services));
}

TEST(HeadlessApp, HoldsItsContextAndDirectories) {
  TempHome home;
  auto app = app_over(home.path);
  EXPECT_EQ(app.context().identifier, "com.norvik.corvane");
  EXPECT_EQ(app.path().config_dir().value(), home.path / ".config" / "com.norvik.corvane");
  EXPECT_FALSE(app.window("main").has_value());
  EXPECT_EQ(app.try_state<int>(), nullptr);
  EXPECT_FALSE(framework::testing::restart_requested(app));
}

TEST(HeadlessApp, StartAtLoginEntryIsReplacedWhole) {
  TempHome home;
  framework::testing::Services services;
  services.autostart = true;
  auto app = app_over(home.path, std::move(services));
  auto entry = home.path / ".config" / "autostart" / "com.norvik.corvane.desktop";
  EXPECT_EQ(app.autostart().entry_path(), entry);
  EXPECT_EQ(app.autostart().is_enabled().value(), false);

  // The second enable runs over an existing entry. A folder count of one shows the replacement
  // left no temporary file beside it.
  for (int round = 0; round < 2; ++round) {  // the second replaces the first
    ASSERT_TRUE(app.autostart().enable().has_value());
    auto text = base::read_file(entry);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\nVersion=1.0\nName=Corvane\n")) << *text;
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left beside the entry";
  }
  EXPECT_EQ(app.autostart().is_enabled().value(), true);
  ASSERT_TRUE(app.autostart().disable().has_value());
  EXPECT_FALSE(fs::exists(entry));
}

TEST(HeadlessApp, StartAtLoginFailsWhereItsFolderCannotBe) {
  TempHome home;
  framework::testing::Services services;
  services.autostart = true;
  auto app = app_over(home.path, std::move(services));
  // A plain file named .config sits where the autostart folder's parent must go, so creating it
  // fails with ENOTDIR. The error text takes the form "message (os error N)".
  std::ofstream(home.path / ".config") << "a file, not a folder";
  auto enabled = app.autostart().enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error(), "Not a directory (os error 20)");
}

}  // namespace
