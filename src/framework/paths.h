#pragma once
// The application's directories, resolved without touching the disk.
//
// Configuration, data and cache directories are XDG_CONFIG_HOME, XDG_DATA_HOME
// and XDG_CACHE_HOME when set to an absolute path, otherwise the home folder's
// ".config", ".local/share" and ".cache"; each is joined with the application
// identifier. The home folder is HOME when set and not empty, otherwise the
// password database's entry for the user. Resolving creates nothing; the configuration folder is
// made by `create_config_dir` when a file is first written there.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace framework {

struct PathError {
  std::string message;  // "unknown path"
  std::string text() const { return message; }
};

class PathResolver {
 public:
  // Reads one environment variable; empty optional when unset.
  using EnvReader = std::function<std::optional<std::string>(const char* name)>;
  // The password database's home folder of the current user.
  using HomeLookup = std::function<std::optional<std::string>()>;

  explicit PathResolver(std::string identifier, EnvReader env = {}, HomeLookup passwd_home = {});

  [[nodiscard]] std::expected<std::filesystem::path, PathError> home_dir() const;
  [[nodiscard]] std::expected<std::filesystem::path, PathError> config_dir() const;  // ~/.config/<identifier>
  [[nodiscard]] std::expected<std::filesystem::path, PathError> data_dir() const;    // ~/.local/share/<identifier>
  [[nodiscard]] std::expected<std::filesystem::path, PathError> cache_dir() const;   // ~/.cache/<identifier>
  // The user's local data folder without the identifier (~/.local/share).
  [[nodiscard]] std::expected<std::filesystem::path, PathError> local_data_dir() const;
  // XDG_DOWNLOAD_DIR from user-dirs.dirs, else from the environment, else the home folder.
  [[nodiscard]] std::expected<std::filesystem::path, PathError> download_dir() const;
  // XDG_CONFIG_HOME or ~/.config, without the identifier (autostart lives there).
  [[nodiscard]] std::expected<std::filesystem::path, PathError> user_config_dir() const;

  const std::string& identifier() const { return identifier_; }

 private:
  [[nodiscard]] std::expected<std::filesystem::path, PathError> xdg_base(const char* var, const char* fallback) const;

  std::string identifier_;
  EnvReader env_;
  HomeLookup passwd_home_;
};

// Creates the configuration folder `dir` (config_dir()) and any missing folder above it, owner-only
// (0700): it holds the account's token, so it is made private whichever file is written there
// first. An existing folder keeps its mode. Every writer into the folder calls this first.
[[nodiscard]] std::expected<void, base::IoError> create_config_dir(const std::filesystem::path& dir);

}  // namespace framework
