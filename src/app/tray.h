#pragma once
// The tray icon's state: the menu and texts it was last built with and the state its icon shows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/boxed.h"
#include "base/sync.h"

namespace corvane {

struct TrayFields {
  bool menu_built = false;                         // the first refresh builds the menu
  std::optional<std::vector<std::string>> texts;   // the menu's texts when it was last built
  std::optional<std::string> drawn_for;            // the state the icon was last drawn for
};

struct TrayState {
  static constexpr std::string_view kTypePath = "corvane_lib::tray::TrayState";
  Boxed<base::Mutex<TrayFields>> inner;
};

}  // namespace corvane

#include <expected>

#include "framework/app.h"

namespace corvane {

// Shows or removes the tray icon by the `tray` setting (unset counts as shown). Its failures
// become notices.
std::expected<void, std::string> apply_tray_setting(const framework::App& app);

}  // namespace corvane
