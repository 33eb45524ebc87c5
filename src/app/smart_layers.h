#pragma once
// Smart layers: the layer switched on for the focused application, bound to the session it was
// sent to.

#include <cstdint>
#include <optional>

#include "app/boxed.h"
#include "base/sync.h"

namespace corvane {

struct SmartLayerOverride {
  uint64_t generation = 0;  // the session generation it was sent in
  uint8_t layer = 0;
};

struct SmartLayerState {
  Boxed<base::Mutex<std::optional<SmartLayerOverride>>> pending;
};

}  // namespace corvane

#include "framework/app.h"

namespace corvane {

// Sends the live keyboard back to its own layer when smart layers switched one on for the current
// session. Takes ConnectionState, then SmartLayerState; releases both before it returns.
void release_smart_layer(const framework::App& app);

// Re-evaluates smart layers for the focused application. Without `repeat`, an override already in
// place for the same session and layer is not sent again.
void apply_smart_layers(const framework::App& app, bool repeat);

}  // namespace corvane
