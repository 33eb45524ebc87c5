#include "app/desktop/smart_layers.h"

#include "app/connection/connection.h"
#include "app/shell/settings.h"

namespace corvane {

void release_smart_layer(const framework::App& app) {
  auto* connection = app.try_state<ConnectionState>();
  auto* smart = app.try_state<SmartLayerState>();
  if (!connection || !smart) return;
  auto conn = connection->inner.lock();
  if (!conn->session || conn->current.status != ConnectionPhase::Ready) return;
  auto pending = std::exchange(*smart->pending.lock(), std::nullopt);
  // set_layer never waits, so holding both locks here blocks nobody on the keyboard.
  if (pending && pending->generation == conn->session_generation)
    cvn::transport::set_layer(conn->session->requests(), false, pending->layer);
}

// Switching layers for the focused application comes with the smart layers.
void apply_smart_layers(const framework::App&, bool) {}

CommandRows smart_layer_commands() {
  const State<SettingsStore> settings{"settings"};
  CommandRows rows;
  rows.push_back(command<Settings>(
      "link_smart_layer", Pool::Main,
      [](uint8_t layer, std::string app_id, std::optional<std::string> name, const framework::App& app,
         SettingsStore& store) {
        Settings copy = store.link(layer, std::move(app_id), std::move(name));
        apply_smart_layers(app, false);
        return copy;
      },
      Arg<uint8_t>{"layer"}, Arg<std::string>{"app"}, Opt<std::string>{"name"}, AppRef{}, settings));
  rows.push_back(command<Settings>(
      "set_smart_layers_enabled", Pool::Main,
      [](bool enabled, const framework::App& app, SettingsStore& store) {
        Settings copy = store.set_smart_layers_enabled(enabled);
        apply_smart_layers(app, false);
        return copy;
      },
      Arg<bool>{"enabled"}, AppRef{}, settings));
  rows.push_back(command<Settings>(
      "unlink_smart_layer", Pool::Main,
      [](std::string app_id, const framework::App& app, SettingsStore& store) {
        Settings copy = store.unlink(app_id);
        apply_smart_layers(app, false);
        return copy;
      },
      Arg<std::string>{"app"}, AppRef{}, settings));
  return rows;
}

void setup_smart_layers(const framework::App& app) { app.emplace<SmartLayerState>(); }

void exit_smart_layers(const framework::App& app, base::Clock&) { release_smart_layer(app); }

}  // namespace corvane
