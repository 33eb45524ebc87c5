#pragma once
// Smart layers: the layer switched on for the focused application, bound to the session it was
// sent to.

#include <cstdint>
#include <optional>

#include "app/connection/listeners.h"
#include "base/sync.h"

namespace corvane {

struct SmartLayerOverride {
  uint64_t generation = 0;  // the session generation it was sent in
  uint8_t layer = 0;
};

// Listens to the connection: the override is given back before a close, re-evaluated on the
// handshake, and the keyboard's smart-layer keys turn smart layers on or off or send the layer again.
struct SmartLayerState final : ConnectionListener {
  using Provides = framework::Provides<ConnectionListener>;
  base::Mutex<std::optional<SmartLayerOverride>> pending;

  void connection_closing(const framework::App& app) override;
  void connection_event(const framework::App& app, const SessionNews& news) override;
};

}  // namespace corvane

#include "app/common/command_result.h"
#include "base/clock.h"
#include "framework/app.h"

namespace corvane {

// link_smart_layer, set_smart_layers_enabled, unlink_smart_layer: each changes the settings, then
// re-evaluates smart layers so a link for the focused application takes effect at once.
CommandRows smart_layer_commands();
// "smart-layers": the smart-layer settings after the keyboard turned them on or off.
EventRows smart_layer_events();

// Setup step: registers `SmartLayerState`.
void setup_smart_layers(const framework::App& app);

// Exit step: gives the keyboard its own layer back (release_smart_layer).
void exit_smart_layers(const framework::App& app, base::Clock& clock);

// Sends the live keyboard back to its own layer when smart layers switched one on for the current
// session. Takes ConnectionState, then SmartLayerState; releases both before it returns.
void release_smart_layer(const framework::App& app);

// Re-evaluates smart layers for the focused application: switches its linked layer on (the first
// link naming it, layer 0 counting as none) or gives the keyboard its own layer back, on the live
// session only, and keeps the override in `SmartLayerState`. A keyboard whose layout is private
// (PrivateLayouts) gets no layer. Without `repeat`, an override already in place for the same
// session and layer is not sent again. Takes AppWatch and SettingsStore for a copy each, then
// ConnectionState (PrivateLayouts for one lookup inside it), then SmartLayerState.
void apply_smart_layers(const framework::App& app, bool repeat);

}  // namespace corvane
