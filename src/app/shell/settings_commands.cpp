/*
 * Exposes the settings store to the interface as commands, and provides the store's setup and
 * clear steps. Every command reads or changes the SettingsStore that setup_settings registers,
 * found under the state name "settings". Each replies with the Settings record the store returns.
 */
#include "app/shell/settings_commands.h"

#include "app/common/files.h"
#include "app/common/settings.h"
#include "base/atomic_write.h"
#include "base/try.h"

namespace corvane {

CommandRows settings_commands() {
  // One state reference is shared by every row below, so all the commands resolve the same
  // registered store.
  const State<SettingsStore> settings{"settings"};
  CommandRows rows;
  rows.push_back(command<Settings>("get_settings", Pool::Main,
                                   [](SettingsStore& store) { return store.snapshot(); }, settings));
  rows.push_back(command<Settings>(
      "set_pinned", Pool::Main,
      [](std::optional<PinKey> pinned, SettingsStore& store) { return store.set_pinned(std::move(pinned)); },
      Opt<PinKey>{"pinned"}, settings));
  rows.push_back(command<Settings>(
      "set_update_check", Pool::Main, [](bool enabled, SettingsStore& store) { return store.set_update_check(enabled); },
      Arg<bool>{"enabled"}, settings));
  rows.push_back(command<Settings>(
      "set_theme", Pool::Main, [](Theme theme, SettingsStore& store) { return store.set_theme(theme); },
      Arg<Theme>{"theme"}, settings));
  rows.push_back(command<Settings>(
      "set_start_minimized", Pool::Main,
      [](bool enabled, SettingsStore& store) { return store.set_start_minimized(enabled); }, Arg<bool>{"enabled"},
      settings));
  rows.push_back(command<Settings>(
      "set_vexa_staging", Pool::Main, [](bool enabled, SettingsStore& store) { return store.set_vexa_staging(enabled); },
      Arg<bool>{"enabled"}, settings));
  rows.push_back(command<Settings>(
      "set_key_type_colors", Pool::Main,
      [](bool enabled, SettingsStore& store) { return store.set_key_type_colors(enabled); }, Arg<bool>{"enabled"},
      settings));
  return rows;
}

std::expected<void, std::string> setup_settings(const framework::App& app) {
  auto config = app.path().config_dir();
  // Without a configuration directory no store is registered, and setup stops at this step.
  if (!config) return std::unexpected(config.error().text());
  app.emplace<SettingsStore>(SettingsStore::load(*config / "settings.json"));
  return {};
}

void clear_settings(const framework::App& app, std::vector<std::string>& failures) {
  auto& settings = app.state<SettingsStore>();
  // The record is reset before the files go. The temporary file beside settings.json is removed
  // first, and any failure is recorded under "settings" for the caller.
  settings.reset();
  record_failure(failures, "settings",
                 in_order([&] { return remove_file(base::json_tmp_path(settings.path())); },
                          [&] { return remove_file(settings.path()); }));
}

}  // namespace corvane
