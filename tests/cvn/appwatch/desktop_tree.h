#pragma once
// A desktop's data folders in a temporary folder, removed at the end: desktop entries, icon themes
// and the environment that points at them.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "cvn/appwatch/desktop_index.h"

namespace appwatch_test {

struct DesktopTree {
  DesktopTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-apps-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    env["HOME"] = (root / "home").string();
    env["XDG_DATA_HOME"] = (root / "home/.local/share").string();
    env["XDG_DATA_DIRS"] = (root / "share").string();
  }
  ~DesktopTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  DesktopTree(const DesktopTree&) = delete;
  DesktopTree& operator=(const DesktopTree&) = delete;

  // Writes `text` to `relative` below the root, making its folders.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const {
    const auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The environment above, and fixed folders inside the tree.
  cvn::appwatch::CatalogueSources sources() const {
    return {.env = [env = env](const char* name) -> std::optional<std::string> {
              const auto it = env.find(name);
              return it == env.end() ? std::nullopt : std::optional(it->second);
            },
            .flatpak_applications = root / "var/flatpak/applications",
            .snap_applications = root / "var/snap/applications",
            .pixmaps = root / "share/pixmaps"};
  }

  // The environment as a shell prefix ("env -u ... K='v' "), for reference tools run on the same tree:
  // what the tree does not set is unset, not the test process's own.
  std::string env_prefix() const {
    std::string out = "env -u XDG_CURRENT_DESKTOP -u XDG_DATA_HOME -u XDG_DATA_DIRS ";
    for (const auto& [key, value] : env) out += key + "='" + value + "' ";
    return out;
  }

  std::filesystem::path root;
  std::map<std::string, std::string> env;
};

inline std::string application(const std::string& name, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nExec=true\nName=" + name + "\n" + extra;
}

}  // namespace appwatch_test
