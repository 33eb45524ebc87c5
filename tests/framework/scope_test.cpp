#include "framework/scope.h"

#include <gtest/gtest.h>

#include "app/config.h"

namespace {

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/usr/share/icons/**", "/usr/share/icons/hicolor/48x48/apps/firefox.png", true},
      {"/usr/share/icons/**", "/usr/share/icons/a.png", true},
      {"/usr/share/icons/**", "/usr/share/icons", true},
      {"/usr/share/icons/**", "/usr/share/iconsx/a.png", false},
      {"/usr/share/icons/**", "/usr/share/icons/../../../etc/passwd", false},
      {"/usr/share/icons/**", "/usr/share/icons/./a.png", false},
      {"/usr/share/icons/**", "/usr/share/icons//a.png", false},
      {"/usr/share/icons/**", "usr/share/icons/a.png", false},
      {"/usr/share/icons/**", "/usr/share/icons/a/..", false},
      {"/usr/share/icons/**", "/usr/share/icons/..hidden/a.png", true},
      {"/snap/**/meta/gui/**", "/snap/slack/149/meta/gui/icon.png", true},
      {"/snap/**/meta/gui/**", "/snap/meta/gui/icon.png", true},
      {"/snap/**/meta/gui/**", "/snap/slack/149/meta/icon.png", false},
      {"/a/*.png", "/a/b.png", true},
      {"/a/*.png", "/a/b/c.png", false},
      {"/a/?.png", "/a/b.png", true},
      {"/a/?.png", "/a/bc.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(framework::glob_match(c.pattern, c.path), c.match);
  }
}

TEST(AssetScope, TheApplicationsFolders) {
  auto scope = corvane::asset_scope();
  const std::string home = "/home/ada";
  const std::string local = "/home/ada/.local/share";
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/usr/share/icons/hicolor/scalable/apps/org.gnome.Terminal.svg", true},
      {"/usr/share/pixmaps/debian-logo.png", true},
      {"/home/ada/.local/share/icons/hicolor/64x64/apps/x.png", true},
      {"/home/ada/.local/share/flatpak/exports/share/icons/hicolor/64x64/apps/x.png", true},
      {"/var/lib/flatpak/exports/share/icons/x.png", true},
      {"/home/ada/.local/share/corvane/app-icons/x.png", true},
      {"/home/ada/.ssh/id_ed25519", false},
      {"/home/ada/.local/share/icons/../../../.ssh/id_ed25519", false},
      {"/home/bob/.local/share/icons/x.png", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(scope.allows(c.path, home, local), c.allowed);
  }
  // An undetermined home folder allows nothing under it.
  EXPECT_FALSE(scope.allows("/.local/share/icons/x.png", "", ""));
  EXPECT_TRUE(scope.allows("/usr/share/icons/x.png", "", ""));
}

}  // namespace
