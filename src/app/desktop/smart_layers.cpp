#include "app/desktop/smart_layers.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/desktop/appwatch.h"
#include "app/common/settings.h"
#include "base/activity_log.h"
#include "cvn/cloud/layout_cache.h"

namespace corvane {

namespace {

std::optional<std::string> focused_app_id(const AppWatch& watch) {
  std::shared_lock lock(watch.focused.mutex);
  return watch.focused.id;
}

// The layer the focused application asks for: the first link naming it byte for byte, unless it
// links layer 0 (the keyboard's own).
// The layer to switch on for the focused application; 0 for none (a link to layer 0 counts as none).
uint8_t linked_layer(const SmartLayers& smart, const std::optional<std::string>& app_id) {
  if (!smart.enabled || !app_id) return 0;
  auto link = std::ranges::find(smart.links, *app_id, &SmartLayerLink::app);
  return link == smart.links.end() ? 0 : link->layer;
}

void log_smart_layers(std::string message) {
  base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::keyboard", message));
}

}  // namespace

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

void apply_smart_layers(const framework::App& app, bool repeat) {
  auto* watch = app.try_state<AppWatch>();
  auto* store = app.try_state<SettingsStore>();
  auto* connection = app.try_state<ConnectionState>();
  auto* smart = app.try_state<SmartLayerState>();
  if (!watch || !store || !connection || !smart) return;
  const std::optional<std::string> app_id = focused_app_id(*watch);
  uint8_t wanted = linked_layer(store->smart_layers(), app_id);

  auto conn = connection->inner.lock();
  if (!conn->session || conn->current.status != ConnectionPhase::Ready) return;
  // A keyboard running a private layout keeps its own layer: whatever smart layers switched on for
  // it goes back. The set is held for the one lookup.
  auto* hidden = app.try_state<cvn::cloud::PrivateLayouts>();
  const auto& handshake = conn->current.handshake;
  if (hidden && handshake && hidden->ids.lock()->contains(handshake->layout_id)) wanted = 0;
  const uint64_t generation = conn->session_generation;
  const auto& requests = conn->session->requests();
  // set_layer never waits: both locks are held while the requests go out, so two callers never
  // interleave theirs.
  auto pending = smart->pending.lock();
  if (*pending && (*pending)->generation == generation) {
    const uint8_t on = (*pending)->layer;
    if (wanted == 0) {
      cvn::transport::set_layer(requests, false, on);
      pending->reset();
      log_smart_layers("Smart layers: back to the keyboard's own layer");
    } else if (wanted != on) {
      cvn::transport::set_layer(requests, false, on);
      cvn::transport::set_layer(requests, true, wanted);
      **pending = SmartLayerOverride{generation, wanted};
      log_smart_layers(fmt::format("Smart layers: layer {} for {}", unsigned{wanted}, app_id.value_or("")));
    } else if (repeat) {
      cvn::transport::set_layer(requests, true, on);
    }
    return;
  }
  // No override, or one of an earlier session: that one is never acted on, only replaced.
  if (wanted == 0) return;
  cvn::transport::set_layer(requests, true, wanted);
  *pending = SmartLayerOverride{generation, wanted};
  log_smart_layers(fmt::format("Smart layers: layer {} for {}", unsigned{wanted}, app_id.value_or("")));
}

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

EventRows smart_layer_events() { return {event<SmartLayers>("smart-layers")}; }

namespace {

void toggle_smart_layers(const framework::App& app) {
  auto* store = app.try_state<SettingsStore>();
  if (!store) return;
  const bool enabled = !store->smart_layers().enabled;
  Settings now = store->set_smart_layers_enabled(enabled);
  log_smart_layers(fmt::format("Smart layers turned {} from the keyboard", enabled ? "on" : "off"));
  send_event(app, "smart-layers", base::json::to_json(now.smart_layers));
  apply_smart_layers(app, false);
}

}  // namespace

void SmartLayerState::connection_closing(const framework::App& app) { release_smart_layer(app); }

void SmartLayerState::connection_event(const framework::App& app, const SessionNews& news) {
  namespace ev = cvn::transport::event;
  if (std::holds_alternative<Handshake>(news.event)) apply_smart_layers(app, false);
  else if (std::holds_alternative<ev::SmartLayerToggle>(news.event)) toggle_smart_layers(app);
  else if (std::holds_alternative<ev::SmartLayerTrigger>(news.event)) apply_smart_layers(app, true);
}

void setup_smart_layers(const framework::App& app) { app.emplace<SmartLayerState>(); }

void exit_smart_layers(const framework::App& app, base::Clock&) { release_smart_layer(app); }

}  // namespace corvane
