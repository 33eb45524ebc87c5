/*
 * Registers the application's shared states at start-up and starts its background parts in a fixed
 * order. setup forwards log entries to the page and logs the start notice. It then registers the
 * connection and flash states and loads the settings. Only after that does it show the main
 * window, because start_minimized comes from the settings. A failed directory lookup or window
 * request becomes text through TRY and stops setup at that point, leaving the states registered so
 * far in place. The tray's result is ignored.
 */
#include "app/setup.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/appwatch.h"
#include "app/battery.h"
#include "app/connection.h"
#include "app/deep_link.h"
#include "app/device.h"
#include "app/flash.h"
#include "app/freeze.h"
#include "app/heatmap.h"
#include "app/logs.h"
#include "app/radio.h"
#include "app/settings.h"
#include "app/smart_layers.h"
#include "app/startup_file.h"
#include "app/tray.h"
#include "app/update.h"
#include "app/usb_telemetry.h"
#include "app/vexa.h"
#include "app/vexa_account.h"
#include "base/activity_log.h"
#include "base/try.h"

namespace corvane {
namespace {

// Turns a path lookup failure into its text, so TRY can return it from functions whose error type
// is a string.
template <class T>
std::expected<T, std::string> dir(const std::expected<T, framework::PathError>& resolved) {
  if (!resolved) return std::unexpected(resolved.error().text());
  return *resolved;
}

std::expected<void, std::string> window_request(const std::expected<void, framework::Error>& r) {
  if (!r) return std::unexpected(r.error().text());
  return {};
}

// Tiling compositors draw no title bars of their own worth keeping; the window then goes without.
bool tiling_desktop() {
  // Each of these variables is set by one of those compositors; an empty value counts as unset.
  for (const char* name : {"NIRI_SOCKET", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> register_battery_states(const framework::App& app) {
  auto data = TRY(dir(app.path().data_dir()));
  // Recordings live in the data directory's battery folder, and the index starts empty.
  app.manage(BatteryStore{.dir = data / "battery", .index = {}});
  app.manage(Recorder{});
  return {};
}

std::expected<void, std::string> setup_tray(const framework::App& app) {
  app.manage(TrayState{});
  // The tray menu's handler comes with the tray itself.
  return apply_tray_setting(app);
}

void register_smart_layer_state(framework::StateRegistry& states) { states.manage(SmartLayerState{}); }
void register_pending_update(framework::StateRegistry& states) { states.manage(PendingUpdate{}); }
void register_radio_state(framework::StateRegistry& states) { states.manage(RadioState{}); }
void register_freeze_state(framework::StateRegistry& states) { states.manage(FreezeState{}); }

std::expected<void, std::string> setup(framework::App& app) {
  // 1-2. The interface receives every new activity-log entry from here on; the start notice goes to
  // the log directly, past the log filter.
  // Once per process: a later application (tests build several) leaves the first sink in place.
  (void)base::install_log_sink(forward_log_entry(
      [app](std::string_view event, const base::json::Json& payload) -> std::expected<void, std::string> {
        // The lambda holds its own copy of app, so the sink does not depend on setup's reference.
        app.emit_json(event, payload);
        return {};
      }));
  base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::app",
                                           fmt::format("Corvane {} started", app.context().package.version)));

  app.manage(ConnectionState{});

  auto main_window = app.window("main");
  // Decorations are dropped before the window is shown, so on a tiling desktop it never appears
  // with a title bar.
  if (main_window && tiling_desktop()) TRY_VOID(window_request(main_window->set_decorations(false)));

  app.manage(FlashRun{});
  app.manage(CableUpdate{});

  auto config = TRY(dir(app.path().config_dir()));
  // Settings must be registered here, before the window block below reads start_minimized.
  app.manage(SettingsStore::load(config / "settings.json"));

  if (main_window) {
    // The window is minimized before show is called, so a minimized start never shows it at full
    // size.
    if (app.state<SettingsStore>().start_minimized()) TRY_VOID(window_request(main_window->minimize()));
    TRY_VOID(window_request(main_window->show()));
  }

  app.manage(Cache{TRY(dir(app.path().cache_dir()))});

  // The account file is read once at start-up and kept behind a mutex for later changes.
  auto account_path = TRY(dir(app.path().config_dir())) / "vexa-account.json";
  auto stored = read_startup_file<Stored>(account_path, "corvane_lib::vexa_account");
  app.manage(AccountStore{.path = account_path, .account = Boxed<base::Mutex<std::optional<Stored>>>(
                                                    std::in_place, std::move(stored))});

  app.manage(PrivateLayouts{});
  app.manage(HeatmapStore{TRY(dir(app.path().data_dir()))});
  TRY_VOID(register_battery_states(app));

  // If the device monitor fails to start, setup ends, and the tray, app watch, deep links and
  // startup connection are never set up.
  TRY_VOID(start_device_monitor(app));
  start_usb_telemetry(app);

  (void)setup_tray(app);
  register_smart_layer_state(app.states());
  start_appwatch(app);
  register_pending_update(app.states());
  register_radio_state(app.states());
  register_freeze_state(app.states());
  setup_deep_links(app);
  // connect_on_startup runs last, so every state registered above already exists when it runs.
  connect_on_startup(app);
  return {};
}

}  // namespace corvane
