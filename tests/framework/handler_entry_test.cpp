// The link handler's desktop entry and the login entry, over GIO and a temporary home: its own
// program, since GLib reads the XDG folders once, on first use, and main() points them at that home
// before anything does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "framework/internal.h"
#include "framework/plugins.h"

namespace {

std::filesystem::path g_home;

std::shared_ptr<framework::detail::AppCore> corvane_core() {
  auto core = std::make_shared<framework::detail::AppCore>();
  core->self = core;
  core->context.identifier = "com.norvik.corvane";
  core->context.package.name = "Corvane";
  core->context.package.description = "Companion app for Norvik keyboards";
  core->context.deep_link_schemes = {"corvane"};
  core->paths = std::make_unique<framework::PathResolver>("com.norvik.corvane");
  return core;
}

std::string read(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  return text ? *text : "<" + text.error().text() + ">";
}

std::string exec_line(const std::string& entry) {
  auto at = entry.find("\nExec=");
  if (at == std::string::npos) return "";
  return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

// From a build tree the handler is a user entry that starts this very program, or the AppImage it
// runs from; the login entry names the same program.
TEST(HandlerEntry, StartsTheProgramOrItsAppImage) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // GIO reads no entry whose program file is missing.
  const auto image = g_home / "apps" / "Corvane 2.AppImage";
  std::filesystem::create_directories(image.parent_path());
  std::filesystem::create_symlink(self, image);
  struct Case {
    bool appimage;
    std::string program;
  };
  const Case cases[] = {{false, self}, {true, image.string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    if (c.appimage) ::setenv("APPIMAGE", image.c_str(), 1);
    auto core = corvane_core();
    auto links = framework::detail::make_deep_links(*core);
    auto registered = links->register_schemes();
    ASSERT_TRUE(registered.has_value()) << registered.error();
    auto applications = g_home / "data" / "applications";
    auto entry = read(applications / "com.norvik.corvane-handler.desktop");
    EXPECT_EQ(exec_line(entry), "Exec=\"" + c.program + "\" %u");
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/corvane;\n"), std::string::npos) << entry;
    // Written whole, nothing left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(applications), {}), 1);
    EXPECT_NE(read(g_home / "config" / "mimeapps.list").find("x-scheme-handler/corvane=com.norvik.corvane-handler.desktop"),
              std::string::npos);

    auto autostart = framework::detail::make_autostart(*core);
    ASSERT_TRUE(autostart->enable().has_value());
    EXPECT_EQ(exec_line(read(autostart->entry_path())), "Exec=\"" + c.program + "\"");
    EXPECT_EQ(framework::detail::launch_executable(), c.program);
    ::unsetenv("APPIMAGE");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-entries-XXXXXX").string();
  g_home = ::mkdtemp(pattern.data());
  ::setenv("HOME", g_home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_home / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (g_home / "system").c_str(), 1);
  ::unsetenv("APPIMAGE");
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
  return status;
}
