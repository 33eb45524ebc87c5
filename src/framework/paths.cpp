/*
 * Resolves the application's directories from environment values and the password database, read
 * through two replaceable readers. Only download_dir reads a file, user-dirs.dirs. home_dir
 * prefers a non-empty HOME over the password entry. xdg_base takes an absolute XDG variable, else
 * joins a fallback under home, and config_dir, data_dir and cache_dir then add the identifier.
 * download_dir combines the environment, the last matching user-dirs.dirs line and home, and
 * create_config_dir makes the configuration folder owner-only.
 */
#include "framework/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/file.h"

namespace framework {

namespace {

// An unset variable gives nullopt, while a set but empty one gives an empty string, which each
// caller here treats as unset itself.
std::optional<std::string> real_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> real_passwd_home() {
  // sysconf returns -1 when the system sets no limit, and the buffer is then 16384 bytes; a failed
  // lookup, no entry or an empty home folder all give nullopt.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

PathError unknown() { return PathError{"unknown path"}; }

// The value of a user-dirs.dirs line `KEY="value"` (blanks around the key and the "=" allowed) that
// sets `key`: "$HOME", "$HOME/…" or an absolute path, backslash escapes undone. Another line, or a
// value of another form, sets nothing.
std::optional<std::string> user_dirs_value(std::string_view line, std::string_view key) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  // Only a prefix is matched here, so "XDG_DOWNLOAD_DIRX=..." passes this test and is turned away
  // by the "=" check below.
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      const bool home_form = value == "$HOME" || value.starts_with("$HOME/");
      // A relative value such as "Downloads" sets nothing.
      if (!home_form && !value.starts_with('/')) return std::nullopt;
      return value;
    }
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

// An empty reader falls back to the process environment or the real password lookup, so a caller
// can pass its own readers instead.
PathResolver::PathResolver(std::string identifier, EnvReader env, HomeLookup passwd_home)
    : identifier_(std::move(identifier)),
      env_(env ? std::move(env) : EnvReader(real_env)),
      passwd_home_(passwd_home ? std::move(passwd_home) : HomeLookup(real_passwd_home)) {}

std::expected<std::filesystem::path, PathError> PathResolver::home_dir() const {
  // HOME="" falls through to the password database.
  if (auto home = env_("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (auto home = passwd_home_()) return std::filesystem::path(*home);
  return std::unexpected(unknown());
}

std::expected<std::filesystem::path, PathError> PathResolver::xdg_base(const char* var,
                                                                       const char* fallback) const {
  // A relative value such as XDG_CONFIG_HOME=cfg is ignored, giving $HOME/.config.
  if (auto value = env_(var); value && !value->empty() && (*value)[0] == '/') {
    return std::filesystem::path(*value);
  }
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

std::expected<std::filesystem::path, PathError> PathResolver::user_config_dir() const {
  return xdg_base("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, PathError> PathResolver::local_data_dir() const {
  return xdg_base("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, PathError> PathResolver::config_dir() const {
  auto base = user_config_dir();
  // An error is returned unchanged, with no identifier added.
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, PathError> PathResolver::data_dir() const {
  auto base = local_data_dir();
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, PathError> PathResolver::cache_dir() const {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, PathError> PathResolver::download_dir() const {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  // As the desktop's own `xdg-user-dir DOWNLOAD` finds it: the environment's value, replaced by
  // user-dirs.dirs where that sets one, and the home folder itself when neither does (which is
  // also what a "$HOME" value says: the folder was removed).
  std::optional<std::string> value;
  // The environment's value comes first; each matching line below overrides it, so the last one
  // wins. A missing file ends the read loop at once and keeps the environment's value.
  if (auto env = env_("XDG_DOWNLOAD_DIR"); env && !env->empty()) value = *env;
  if (auto config = user_config_dir()) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line))
      if (auto set = user_dirs_value(line, "XDG_DOWNLOAD_DIR")) value = std::move(*set);
  }
  if (value) {
    if (*value == "$HOME") return *home;
    // substr(6) drops "$HOME/": with home /home/a, "$HOME/Downloads" gives /home/a/Downloads. A
    // relative environment value matches no branch and gives home.
    if (value->starts_with("$HOME/")) return *home / value->substr(6);
    if (value->starts_with('/')) return std::filesystem::path(*value);
  }
  return *home;
}

std::expected<void, base::IoError> create_config_dir(const std::filesystem::path& dir) {
  // The mode 0700 is passed to every folder that is made.
  return base::create_folders(dir, 0700);
}

}  // namespace framework
