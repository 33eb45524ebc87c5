#pragma once
// The installed applications, read once from the desktop entries, and the index that turns the
// names a window reports (an X11 WM_CLASS, a Wayland or niri app_id) into a desktop file id.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cvn/appwatch/app_info.h"

namespace cvn::appwatch {

class DesktopIndex {
 public:
  DesktopIndex() = default;
  // The index of a catalogue already sorted by compare_apps.
  explicit DesktopIndex(const std::vector<AppInfo>& sorted);

  // The desktop file id the candidates name (in the reporter's order of preference), or none.
  [[nodiscard]] std::optional<std::string> resolve(std::span<const std::string> candidates) const;
};

struct Catalogue {
  std::vector<AppInfo> apps;  // sorted by compare_apps
  DesktopIndex index;
};

// Reads the desktop entries of this session's application folders (from the environment). Never
// fails: what cannot be read is left out.
Catalogue build_catalogue();

}  // namespace cvn::appwatch
