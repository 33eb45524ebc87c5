#pragma once
// The AppIndicator tray backend's pieces shared with the framework's testing library; not part of
// the framework's interface.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "framework/tray.h"

namespace framework::detail {

// The library's C entry points, declared here from its published API: the library is opened at
// run time, so nothing of it is linked or included.
struct AppIndicatorApi {
  using Indicator = void;  // AppIndicator*, a GObject
  Indicator* (*new_indicator)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(Indicator*, int status) = nullptr;
  int (*get_status)(Indicator*) = nullptr;
  void (*set_menu)(Indicator*, GtkMenu* menu) = nullptr;
  GtkMenu* (*get_menu)(Indicator*) = nullptr;
  void (*set_icon_full)(Indicator*, const char* icon_name, const char* icon_desc) = nullptr;
  const char* (*get_icon)(Indicator*) = nullptr;
  void (*set_icon_theme_path)(Indicator*, const char* path) = nullptr;
  const char* (*get_icon_theme_path)(Indicator*) = nullptr;
  // Newer libraries only; hosts show the title as the icon's tooltip.
  void (*set_title)(Indicator*, const char* title) = nullptr;
  const char* (*get_title)(Indicator*) = nullptr;

  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusPassive = 0;
  static constexpr int kStatusActive = 1;
};

// The data key under which each menu item keeps its id.
inline constexpr const char* kMenuItemIdKey = "corvane-menu-id";

// What the testing library reads of an AppIndicator icon: its indicator and the library's entry
// points. Null for an icon of another backend.
struct AppIndicatorHandle {
  const AppIndicatorApi* api = nullptr;
  void* indicator = nullptr;
};
AppIndicatorHandle appindicator_handle(const TrayIcon& icon);

}  // namespace framework::detail
