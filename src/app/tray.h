#pragma once
// The tray icon's state: the menu and texts it was last built with and the state its icon shows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"

namespace corvane {

struct TrayFields {
  bool menu_built = false;                         // the first refresh builds the menu
  std::optional<std::vector<std::string>> texts;   // the menu's texts when it was last built
  std::optional<std::string> drawn_for;            // the state the icon was last drawn for
};

struct TrayState {
  static constexpr std::string_view kTypePath = "corvane_lib::tray::TrayState";
  base::Mutex<TrayFields> inner;
};

}  // namespace corvane

#include <expected>

#include "app/command_result.h"
#include "framework/app.h"

namespace corvane {

// set_tray: changes the setting, then shows or removes the icon.
CommandRows tray_commands();

// Setup step: registers `TrayState` and applies the setting; its failures are only notices.
void setup_tray(const framework::App& app);

// Shows or removes the tray icon by the `tray` setting (unset counts as shown). Its failures
// become notices.
std::expected<void, std::string> apply_tray_setting(const framework::App& app);

}  // namespace corvane
