#pragma once
// The real AppIndicator tray in a test, read back from its GTK objects: for the tests that run on a
// display (cvn_framework_testing_tray, which links the desktop layer).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/testing.h"
#include "framework/tray.h"

namespace framework::testing {

// The AppIndicator tray over `libraries` (kAppIndicatorLibraries for the machine's own; a name that
// does not exist for a desktop without one), for Services::tray. Its icons need GTK initialised on
// a display.
[[nodiscard]] std::function<std::unique_ptr<TrayHost>(MenuHandler)> appindicator_tray(std::vector<std::string> libraries);

// What an AppIndicator tray icon shows, read back from its GTK objects (main thread); none for an
// icon of another backend.
struct ShownItem {
  MenuItem::Kind kind = MenuItem::Kind::Plain;
  std::string id;
  std::string label;  // as the menu shows it, access keys resolved
  bool sensitive = true;
  bool checked = false;
  bool operator==(const ShownItem&) const = default;
};
struct ShownTray {
  std::string icon;        // the icon's name
  std::string theme_path;  // where the named image is looked up
  std::string title;
  bool active = false;  // shown in the status area rather than passive
  std::vector<ShownItem> items;
};
[[nodiscard]] std::optional<ShownTray> shown_tray(const TrayIcon& icon);
// Activates the menu item with `id` as a click would (main thread); false when there is none.
bool activate_tray_item(const TrayIcon& icon, std::string_view id);

}  // namespace framework::testing
