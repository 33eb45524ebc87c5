/*
 * Each settings command hands its argument to the SettingsStore and replies with the record the
 * store returns, converted to JSON.
 */
#include "app/settings_commands.h"

#include "app/smart_layers.h"

namespace corvane {

// snapshot changes nothing, and its reply has the same shape as the setters' replies.
CommandResult get_settings(SettingsStore& store) { return base::json::to_json(store.snapshot()); }

CommandResult set_pinned(std::optional<PinKey> pinned, SettingsStore& store) {
  return base::json::to_json(store.set_pinned(std::move(pinned)));
}

CommandResult set_update_check(bool enabled, SettingsStore& store) {
  return base::json::to_json(store.set_update_check(enabled));
}

CommandResult set_theme(Theme theme, SettingsStore& store) { return base::json::to_json(store.set_theme(theme)); }

CommandResult set_start_minimized(bool enabled, SettingsStore& store) {
  return base::json::to_json(store.set_start_minimized(enabled));
}

CommandResult set_vexa_staging(bool enabled, SettingsStore& store) {
  return base::json::to_json(store.set_vexa_staging(enabled));
}

CommandResult link_smart_layer(uint8_t layer, std::string app_id, std::optional<std::string> name,
                               const framework::App& app, SettingsStore& store) {
  // The reply is the copy that link returned, taken before smart layers are applied, so it is the
  // record exactly as the link left it.
  Settings copy = store.link(layer, std::move(app_id), std::move(name));
  apply_smart_layers(app, false);
  return base::json::to_json(copy);
}

}  // namespace corvane
