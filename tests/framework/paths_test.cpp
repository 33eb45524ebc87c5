/*
 * Tests PathResolver with an injected environment lookup and password-database home, so no real
 * variables are read. resolver builds one from a map and an optional home. text turns a result
 * into its path, or "error: " plus the error text, so one table column covers both outcomes. The
 * rules checked: an XDG variable counts only when absolute, an empty or missing HOME falls back to
 * the password database, and a folder with no base gives "unknown path".
 */
#include "framework/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

using Env = std::map<std::string, std::string>;

framework::PathResolver resolver(Env env, std::optional<std::string> passwd_home = "/home/pw") {
  return framework::PathResolver(
      "com.norvik.corvane",
      [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [passwd_home] { return passwd_home; });
}

std::string text(const std::expected<std::filesystem::path, framework::PathError>& p) {
  return p ? p->string() : "error: " + p.error().text();
}

TEST(PathResolver, DirectoryRules) {
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> passwd_home;
    const char* config;
    const char* data;
    const char* cache;
  };
  // In "no home but absolute XDG", config comes from XDG_CONFIG_HOME as /c/com.norvik.corvane.
  // Data and cache have no XDG value and no home to fall back on, so both fail.
  const Case cases[] = {
      {"home only", {{"HOME", "/home/ada"}}, "/home/pw", "/home/ada/.config/com.norvik.corvane",
       "/home/ada/.local/share/com.norvik.corvane", "/home/ada/.cache/com.norvik.corvane"},
      {"absolute XDG folders",
       {{"HOME", "/home/ada"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/k"}},
       "/home/pw", "/c/com.norvik.corvane", "/d/com.norvik.corvane", "/k/com.norvik.corvane"},
      {"relative XDG folders are ignored",
       {{"HOME", "/home/ada"}, {"XDG_CONFIG_HOME", "c"}, {"XDG_DATA_HOME", "./d"}, {"XDG_CACHE_HOME", ""}},
       "/home/pw", "/home/ada/.config/com.norvik.corvane", "/home/ada/.local/share/com.norvik.corvane",
       "/home/ada/.cache/com.norvik.corvane"},
      {"empty HOME falls back to the password database", {{"HOME", ""}}, "/home/pw",
       "/home/pw/.config/com.norvik.corvane", "/home/pw/.local/share/com.norvik.corvane",
       "/home/pw/.cache/com.norvik.corvane"},
      {"no home at all", {}, std::nullopt, "error: unknown path", "error: unknown path", "error: unknown path"},
      {"no home but absolute XDG", {{"XDG_CONFIG_HOME", "/c"}}, std::nullopt, "/c/com.norvik.corvane",
       "error: unknown path", "error: unknown path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolver(c.env, c.passwd_home);
    EXPECT_EQ(text(r.config_dir()), c.config);
    EXPECT_EQ(text(r.data_dir()), c.data);
    EXPECT_EQ(text(r.cache_dir()), c.cache);
  }
}

// The environment's folder unless user-dirs.dirs names one; a line there that is neither "$HOME/…"
// nor absolute names none.
TEST(PathResolver, DownloadFolder) {
  // A char array, since mkdtemp writes the unique name into it.
  char pattern[] = "/tmp/corvane-paths-XXXXXX";
  const std::filesystem::path config = ::mkdtemp(pattern);
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> dirs;  // user-dirs.dirs, none when unset
    const char* expected;
  };
  const Case cases[] = {
      {"neither", {}, std::nullopt, "/home/ada"},
      {"the environment's", {{"XDG_DOWNLOAD_DIR", "/dl"}}, std::nullopt, "/dl"},
      {"a relative line", {{"XDG_DOWNLOAD_DIR", "/srv/env-dl"}}, "XDG_DOWNLOAD_DIR=\"Downloads\"\n", "/srv/env-dl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed each round so one case's user-dirs.dirs cannot reach the next.
    std::filesystem::remove(config / "user-dirs.dirs");
    if (c.dirs) std::ofstream(config / "user-dirs.dirs") << *c.dirs;
    Env env = c.env;
    // emplace leaves any key the case set unchanged. The config home points at the temporary
    // folder, so user-dirs.dirs is read from there.
    env.emplace("HOME", "/home/ada");
    env.emplace("XDG_CONFIG_HOME", config.string());
    EXPECT_EQ(text(resolver(env).download_dir()), c.expected);
  }
  std::filesystem::remove_all(config);
}

}  // namespace
