/*
 * Table test of glob_match. "**" matches any number of levels, zero included, as with
 * /usr/share/icons itself and /snap/meta/gui. "*" and "?" stay within one level. A path with a
 * ".", "..", or empty level, or without a leading slash, never matches, while "..hidden" is an
 * ordinary name. A final check bounds the time of a match with many "**".
 */
#include "framework/scope.h"

#include <gtest/gtest.h>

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
  // Found by fuzzing: many "**" against a long path that fails late took exponential time.
  std::string many_stars, long_path;
  for (int i = 0; i < 16; ++i) many_stars += "/**/*";
  for (int i = 0; i < 60; ++i) long_path += "/a";
  EXPECT_FALSE(framework::glob_match(many_stars + "/b", long_path));
  EXPECT_TRUE(framework::glob_match(many_stars + "/b", long_path + "/b"));
}

}  // namespace
