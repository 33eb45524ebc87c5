#include "app/shell/setup.h"

#include <cstdlib>

#include "app/battery/battery.h"
#include "app/battery/heatmap.h"
#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/connection/listeners.h"
#include "app/desktop/appwatch.h"
#include "app/desktop/deep_link.h"
#include "app/desktop/smart_layers.h"
#include "app/desktop/tray_menu.h"
#include "app/desktop/program_update.h"
#include "app/diagnostics/freeze.h"
#include "app/diagnostics/telemetry_poller.h"
#include "app/flash/flash.h"
#include "app/flash/radio.h"
#include "app/shell/logs.h"
#include "app/common/settings.h"
#include "app/shell/settings_commands.h"
#include "app/vexa/vexa.h"
#include "app/vexa/vexa_account.h"
#include "app/vexa/vexa_service.h"

namespace corvane {
namespace {

using Step = std::expected<void, std::string> (*)(const framework::App&);

// A step that cannot fail.
template <void (*Fn)(const framework::App&)>
std::expected<void, std::string> always(const framework::App& app) {
  Fn(app);
  return {};
}

// The order in which the features hear the connection's news, the page's "connection-event" at its
// place.
void order_listeners(const framework::App& app) {
  set_listener_order(app, {&app.state<SmartLayerState>(), &app.state<RadioState>(), &app.state<FreezeState>(),
                           page_listener(), &app.state<Recorder>(), &app.state<TrayState>()});
}

std::expected<void, std::string> window_request(const std::expected<void, framework::Error>& r) {
  if (!r) return std::unexpected(r.error().text());
  return {};
}

// Tiling compositors draw no title bars of their own worth keeping; the window then goes without.
bool tiling_desktop() {
  for (const char* name : {"NIRI_SOCKET", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::expected<void, std::string> window_decorations(const framework::App& app) {
  auto window = app.window("main");
  if (window && tiling_desktop()) return window_request(window->set_decorations(false));
  return {};
}

std::expected<void, std::string> show_window(const framework::App& app) {
  auto window = app.window("main");
  if (!window) return {};
  if (app.state<SettingsStore>().start_minimized())
    if (auto r = window_request(window->minimize()); !r) return r;
  return window_request(window->show());
}

// Every module's step, in order; the first failure ends setup.
constexpr Step kSteps[] = {
    always<setup_logs>,             // the live log first, then the start notice
    always<setup_connection>,       //
    window_decorations,             //
    always<setup_flash>,            //
    setup_settings,                 //
    show_window,                    // minimized as the settings say
    always<setup_vexa_service>,     //
    setup_vexa_cache,               //
    setup_vexa_account,             //
    always<setup_private_layouts>,  //
    setup_heatmap,                  //
    setup_battery,                  //
    start_device_monitor,           //
    always<start_usb_telemetry>,    //
    always<setup_tray>,             //
    always<setup_smart_layers>,     //
    always<start_appwatch>,         //
    always<setup_update>,           //
    always<setup_radio>,            //
    always<setup_freeze>,           //
    always<setup_deep_links>,       //
    always<order_listeners>,        // every listener is there
    always<connect_on_startup>,     // last: every state the policy reads is there
};

}  // namespace

std::expected<void, std::string> setup(framework::App& app) {
  for (Step step : kSteps)
    if (auto r = step(app); !r) return r;
  return {};
}

}  // namespace corvane
