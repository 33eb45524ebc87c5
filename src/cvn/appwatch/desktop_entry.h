#pragma once
// The reader of one desktop entry file (the freedesktop Desktop Entry format): the few keys of the
// "[Desktop Entry]" group the application list needs, and whether the entry shows on this desktop.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::appwatch {

struct DesktopEntry {
  std::string name;                             // Name (never a localised one)
  std::optional<std::string> icon;              // Icon, when not empty
  std::optional<std::string> startup_wm_class;  // StartupWMClass
  bool operator==(const DesktopEntry&) const = default;
};

// A string value with \s, \n, \t, \r and \\ undone; any other backslash pair stays as written.
std::string unescape_desktop_value(std::string_view value);
// A list value split at semicolons; a backslash makes the next character part of the item, and empty
// items are dropped.
std::vector<std::string> split_desktop_list(std::string_view value);

// The entry in `text` when it is an application to list on a desktop whose names are `desktops`
// (XDG_CURRENT_DESKTOP's parts); none otherwise, and for text that is not UTF-8.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, std::span<const std::string> desktops);

}  // namespace cvn::appwatch
