// The link handler's desktop entry and the login entry, over GIO and a temporary home: its own
// program, since GLib reads the XDG folders once, on first use, and main() points them at that home
// before anything does.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// What GLib's desktop-entry reader starts for `entry` with `uris`: the program runs as a child
// and writes its arguments, one a line, to `record`.
std::string launched_by_glib(const std::filesystem::path& entry, const std::vector<std::string>& uris,
                             const std::filesystem::path& record) {
  std::filesystem::remove(record);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "<GLib does not read " + entry.string() + ">";
  GList* list = nullptr;
  for (const auto& uri : uris) list = g_list_append(list, const_cast<char*>(uri.c_str()));
  GPid pid = 0;
  GError* error = nullptr;
  const bool started = g_desktop_app_info_launch_uris_as_manager(
      info, list, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<GPid*>(out) = child; }, &pid, &error);
  g_list_free(list);
  g_object_unref(info);
  if (!started) {
    std::string text = error ? error->message : "?";
    g_clear_error(&error);
    return "<not started: " + text + ">";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return read(record);
}

// From a build tree the handler is a user entry that starts this very program, or the AppImage it
// runs from; the login entry names the same program. The AppImage counts only for an AppImage build
// whose program lies inside the image's mount ($APPDIR): another AppImage's terminal passes its own
// variables on. Its Exec lines are read back by GLib, whatever the characters of the path.
TEST(HandlerEntry, StartsTheProgramOrItsAppImage) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto record = g_home / "launched";
  // GIO reads no entry whose program file is missing; this one tells what it was started with.
  // A backslash before "n" is where a key-file escape could turn it into a line break.
  const auto image = g_home / "apps" / "Corvane \"2\" $HOME `x` \\new \\ 2.AppImage";
  std::filesystem::create_directories(image.parent_path());
  {
    std::ofstream script(image);
    script << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << "'\n";
  }
  std::filesystem::permissions(image, std::filesystem::perms::owner_all);
  const std::string mount = std::filesystem::path(self).parent_path().string();
  struct Case {
    const char* name;
    bool appimage_build;
    const char* image;
    const char* appdir;
    bool from_image;
  };
  const Case cases[] = {
      {"a build tree", false, nullptr, nullptr, false},
      {"inside its AppImage", true, image.c_str(), mount.c_str(), true},
      {"another AppImage's terminal", false, image.c_str(), mount.c_str(), false},
      {"an AppImage build outside the image", true, image.c_str(), g_home.c_str(), false},
      {"an AppImage build without APPDIR", true, image.c_str(), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framework::set_appimage_build(c.appimage_build);
    if (c.image) ::setenv("APPIMAGE", c.image, 1);
    if (c.appdir) ::setenv("APPDIR", c.appdir, 1);
    const std::string program = c.from_image ? image.string() : self;
    auto core = corvane_core();
    auto links = framework::detail::make_deep_links(*core);
    auto registered = links->register_schemes();
    ASSERT_TRUE(registered.has_value()) << registered.error();
    auto applications = g_home / "data" / "applications";
    const auto handler = applications / "com.norvik.corvane-handler.desktop";
    auto entry = read(handler);
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/corvane;\n"), std::string::npos) << entry;
    // Written whole, nothing left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(applications), {}), 1);
    EXPECT_NE(read(g_home / "config" / "mimeapps.list").find("x-scheme-handler/corvane=com.norvik.corvane-handler.desktop"),
              std::string::npos);

    auto autostart = framework::detail::make_autostart(*core);
    ASSERT_TRUE(autostart->enable().has_value());
    EXPECT_EQ(framework::detail::launch_executable(), program);
    EXPECT_EQ(framework::running_appimage(), c.from_image ? std::optional(image) : std::nullopt);
    if (c.from_image) {
      EXPECT_EQ(launched_by_glib(handler, {"corvane://flash"}, record), program + "\ncorvane://flash\n");
      EXPECT_EQ(launched_by_glib(autostart->entry_path(), {}, record), program + "\n");
    } else {
      // This test program itself is not started: its Exec line is what GLib would start.
      EXPECT_EQ(exec_line(entry), "Exec=\"" + program + "\" %u");
      EXPECT_EQ(exec_line(read(autostart->entry_path())), "Exec=\"" + program + "\"");
    }
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
  }
  framework::set_appimage_build(false);
}

// A literal % in the program's path is doubled, as Exec wants every % that is no field code.
TEST(HandlerEntry, APercentInThePathIsDoubled) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto image = g_home / "apps" / "100% Corvane.AppImage";
  std::filesystem::create_directories(image.parent_path());
  std::filesystem::create_symlink(self, image);
  framework::set_appimage_build(true);
  ::setenv("APPIMAGE", image.c_str(), 1);
  ::setenv("APPDIR", std::filesystem::path(self).parent_path().c_str(), 1);
  auto core = corvane_core();
  auto autostart = framework::detail::make_autostart(*core);
  ASSERT_TRUE(autostart->enable().has_value());
  EXPECT_EQ(exec_line(read(autostart->entry_path())), "Exec=\"" + (g_home / "apps" / "100%% Corvane.AppImage").string() + "\"");
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  framework::set_appimage_build(false);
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
  ::unsetenv("APPDIR");
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
  return status;
}
