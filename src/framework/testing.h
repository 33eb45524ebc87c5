#pragma once
// Applications without a display, for the tests and benchmarks of the layers above the framework:
// the real state registry, path resolver and (when asked) start-at-login entry over whatever home
// the test chooses; no GTK, no loop, no window. Lives in cvn_framework_testing, which the shipped
// program does not link.
//
//   framework::testing::Services services;
//   services.clipboard = std::make_unique<KeptClipboard>();
//   auto app = framework::testing::headless_app(context, framework::PathResolver(id, env), std::move(services));

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/tray.h"

namespace framework::testing {

// The services a headless application has. One left empty stops the program when reached, as the
// service of a plugin never registered does.
struct Services {
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Dialogs> dialogs;
  bool autostart = false;  // the real start-at-login entry, under the resolver's directories
  // The real AppIndicator tray over these libraries (kAppIndicatorLibraries for the machine's own;
  // a name that does not exist for a desktop without one); none: no status area at all. Its icons
  // need GTK initialised on a display.
  std::optional<std::vector<std::string>> tray_libraries;
};

[[nodiscard]] App headless_app(AppContext context, PathResolver paths, Services services = {});

// The directory rules over `home` alone: HOME is the only variable set and the password database
// has no entry.
[[nodiscard]] PathResolver paths_under_home(std::string identifier, const std::filesystem::path& home);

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

// Whether App::restart() was called on `app`.
[[nodiscard]] bool restart_requested(const App& app);

// Puts `app` where App::run has returned: its events no longer reach a page, so emit fails.
void end_loop(const App& app);

}  // namespace framework::testing
