#pragma once
// The tray: a status-area icon whose menu lists the keyboards present (the connected one checked,
// the wireless model's halves' battery under its line) and whose image shows the active layer
// while a keyboard is connected. It listens to the live connection: a change of the device map
// (arrivals, departures, battery changes) rebuilds the menu, every connection event but Key goes
// through tray_on_connection_event.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/device_map.h"
#include "app/connection/listeners.h"
#include "app/common/command_result.h"
#include "app/common/events.h"
#include "base/sync.h"
#include "cvn/transport/session.h"
#include "framework/app.h"
#include "framework/tray.h"

namespace corvane {

// One keyboard line of the menu: a keyboard seen over USB comes before the same keyboard seen over
// Bluetooth in `ids`.
struct TrayEntry {
  std::vector<DeviceId> ids;
  std::string label;
  std::optional<std::string> battery;
  bool connected = false;
  bool operator==(const TrayEntry&) const = default;
};

enum class IconLit : uint8_t { Unknown, No, Yes };

struct TrayFields {
  // The menu model last set on the icon; none: the next refresh sets a menu whatever it is.
  std::optional<std::vector<TrayEntry>> entries;
  // The ids of the line the user chose while no connection to it was open.
  std::optional<std::vector<DeviceId>> pending_open;
  // Unknown at start, after a reset and after a failed drawing: the next event draws.
  IconLit icon_lit = IconLit::Unknown;
  uint8_t icon_layer = 0;  // drawn on the last lit icon
  // A failed drawing was told; the next is told again only after one succeeded.
  bool icon_failure_told = false;
  // The icon in the status area; none while the tray is off or the platform offers none.
  std::shared_ptr<framework::TrayIcon> icon;
};

struct TrayState final : ConnectionListener {
  static constexpr std::string_view kTypePath = "corvane_lib::tray::TrayState";
  using Provides = framework::Provides<ConnectionListener>;
  base::Mutex<TrayFields> inner;

  void connection_event(const framework::App& app, const SessionNews& news) override;
  void devices_changed(const framework::App& app) override;
};

// The payload of an event that carries nothing: null.
struct NoPayload {};

// set_tray: changes the setting, then shows or removes the icon.
CommandRows tray_commands();
// "open-live-view" (null): the page shows the live view of the connected keyboard.
EventRows tray_events();

// Setup step: registers `TrayState` and applies the setting; its failures are only notices.
void setup_tray(const framework::App& app);

// Shows or removes the tray icon by the `tray` setting (unset counts as shown). Its failures
// become notices.
std::expected<void, std::string> apply_tray_setting(const framework::App& app);

// The menu model for the device map and the connection as they are now.
std::vector<TrayEntry> build_tray_entries(const framework::App& app);
framework::Menu build_tray_menu(const std::vector<TrayEntry>& entries);
// The built-in icon; lit: white, with the layer number in black.
framework::RgbaImage tray_icon_image(bool lit, uint8_t layer);

// Sets a new menu when the model changed (or none was set since the last reset or failed setting).
void refresh_tray_menu(const framework::App& app);
// Forgets the menu model and the drawn icon, so both are set again.
void reset_tray_state(const framework::App& app);
// After a connection event was sent: "open-live-view" for a line chosen before its connection
// opened, the menu, the icon.
void tray_on_connection_event(const framework::App& app, const cvn::transport::ConnectionEvent& event);
// A chosen menu item, by id.
void on_tray_menu_event(const framework::App& app, std::string_view id);

}  // namespace corvane

template <>
struct framework::TsName<corvane::NoPayload> {
  static std::string ts(TsTypes&) { return "null"; }
};
