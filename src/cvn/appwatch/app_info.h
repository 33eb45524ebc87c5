#pragma once
// An application as the focused-application watch knows it: an installed desktop entry, or the name
// a window reported when no entry matches.
#include <optional>
#include <string>

namespace cvn::appwatch {

struct AppIcon {
  std::string name;                 // the entry's Icon value as written
  std::optional<std::string> path;  // the icon file found for it
  bool operator==(const AppIcon&) const = default;
};

struct AppInfo {
  std::string id;    // the desktop file id, or the window's own name
  std::string name;  // Name
  std::optional<AppIcon> icon;
  std::optional<std::string> startup_wm_class;
  bool operator==(const AppInfo&) const = default;
};

// The order of every list of applications: the lower-cased name as bytes, then the id.
bool compare_apps(const AppInfo& a, const AppInfo& b);

}  // namespace cvn::appwatch
