#include "app/smart_layers.h"

#include "app/connection.h"

namespace corvane {

void release_smart_layer(const framework::App& app) {
  auto* connection = app.try_state<ConnectionState>();
  auto* smart = app.try_state<SmartLayerState>();
  if (!connection || !smart) return;
  auto conn = connection->inner->lock();
  if (!conn->session || conn->status != ConnectionPhase::Ready) return;
  auto pending = std::exchange(*smart->pending->lock(), std::nullopt);
  // Turning the layer off again goes through the session's set-layer request, which comes with the
  // smart layers; until then an override is only forgotten.
  (void)pending;
}

// Switching layers for the focused application comes with the smart layers.
void apply_smart_layers(const framework::App&, bool) {}

}  // namespace corvane
