/*
 * Keeps the user's settings in memory behind a reader-writer lock and writes the whole record to
 * disk after each change. load reads the file once, falling back to defaults and flagging a file
 * that failed to parse. Every setter goes through update, which changes the record under the write
 * lock, numbers the copy with a generation and, for a flagged file, renames it aside before the
 * first write. reset changes memory only.
 */
#include "app/common/settings.h"

#include "base/json_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/atomic_write.h"
#include "base/file.h"
#include "base/log.h"
#include "framework/paths.h"

namespace corvane {

namespace json = base::json;

std::expected<Settings, json::Error> read_settings(std::string_view bytes) {
  return json::from_text<Settings>(bytes);
}

// The file and compact forms all come from the same to_json of the record and differ only in
// layout.
std::string settings_file_text(const Settings& s) { return json::dump_file(json::to_json(s)); }
std::string settings_compact(const Settings& s) { return json::dump_compact(json::to_json(s)); }
std::string pin_key_compact(const std::optional<PinKey>& pin) { return json::dump_compact(json::to_json(pin)); }
std::string smart_layers_compact(const SmartLayers& s) { return json::dump_compact(json::to_json(s)); }

std::expected<void, base::IoError> write_settings(const std::filesystem::path& path, const Settings& s,
                                                  std::optional<uint64_t> generation) {
  // "settings.json" lies in the configuration folder, which is made private by whoever comes first.
  if (auto folder = framework::create_config_dir(path.parent_path()); !folder) return folder;
  return base::atomic_write(path, settings_file_text(s), base::FileMode::Normal, generation);
}

std::filesystem::path unreadable_settings_path(const std::filesystem::path& path) {
  std::filesystem::path kept = path;
  kept += ".unreadable";
  return kept;
}

SettingsStore SettingsStore::load(std::filesystem::path path) {
  // A file that cannot be read at all (missing, not permitted, a directory) quietly gives the defaults.
  bool unparsed = false;
  // The reader reports a file it read but could not parse through the flag; the store keeps it so
  // the first update moves that file aside.
  Settings settings = base::read_json_file_or_warn<Settings>(path, kSettingsLog, &unparsed).value_or(Settings{});
  SettingsStore store(std::move(path), std::move(settings));
  store.live_->write()->keep_unparsed = unparsed;
  return store;
}

SettingsStore::SettingsStore(std::filesystem::path path, Settings settings)
    : path_(std::move(path)), live_(std::make_unique<base::RwLock<Live>>(Live{std::move(settings), 0, false})) {}

// Each getter copies its field out under the read lock, so no caller holds a reference into the
// guarded record.
Settings SettingsStore::snapshot() const { return live_->read()->settings; }
std::optional<PinKey> SettingsStore::pinned() const { return live_->read()->settings.pinned; }
bool SettingsStore::start_minimized() const { return live_->read()->settings.start_minimized; }
std::optional<bool> SettingsStore::tray() const { return live_->read()->settings.tray; }
bool SettingsStore::vexa_staging() const { return live_->read()->settings.vexa_staging; }
std::optional<std::string> SettingsStore::dismissed_radio() const { return live_->read()->settings.dismissed_radio; }
SmartLayers SettingsStore::smart_layers() const { return live_->read()->settings.smart_layers; }
std::vector<std::string> SettingsStore::known_ble() const { return live_->read()->settings.known_ble; }

template <class Change>
Settings SettingsStore::update(Change change) {
  // These locals carry what was decided under the lock out of it, so logging and the file write
  // happen after the lock is released.
  Settings copy;
  uint64_t generation;
  std::optional<std::filesystem::path> kept;
  std::optional<base::IoError> not_kept;
  {
    auto live = live_->write();
    change(live->settings);
    copy = live->settings;
    // The number is taken under the same lock as the change, so concurrent updates get numbers in
    // the order their changes were made; write_settings receives it with the copy.
    generation = ++live->generation;
    // What the user had in a file the program could not parse is theirs: it is moved aside before
    // the first write over it, under the lock so that no other change writes first. When it cannot
    // be moved, nothing is written (the change stays in memory) and the next change tries again.
    if (live->keep_unparsed) {
      const auto aside = unreadable_settings_path(path_);
      // ENOENT means the file is already gone and there is nothing to keep, so the flag clears and
      // the write goes ahead.
      if (::rename(path_.c_str(), aside.c_str()) == 0)
        kept = aside;
      else if (errno != ENOENT)
        not_kept = base::IoError::last();
      live->keep_unparsed = not_kept.has_value();
    }
  }
  if (not_kept) {
    base::warn(kSettingsLog, "failed to save {}: {}", path_.string(), not_kept->text());
    return copy;
  }
  if (kept) base::info(kSettingsLog, "kept unreadable {} as {}", path_.string(), kept->string());
  // A failed write leaves the change in memory, and the next update writes the whole record again.
  if (auto written = write_settings(path_, copy, generation); !written)
    base::warn(kSettingsLog, "failed to save {}: {}", path_.string(), written.error().text());
  return copy;
}

Settings SettingsStore::set_pinned(std::optional<PinKey> pin) {
  return update([&](Settings& s) { s.pinned = std::move(pin); });
}
Settings SettingsStore::set_update_check(bool flag) {
  return update([&](Settings& s) { s.update_check = flag; });
}
Settings SettingsStore::set_smart_layers_enabled(bool flag) {
  return update([&](Settings& s) { s.smart_layers.enabled = flag; });
}
Settings SettingsStore::set_tray(bool flag) {
  return update([&](Settings& s) { s.tray = flag; });
}
Settings SettingsStore::set_key_type_colors(bool flag) {
  return update([&](Settings& s) { s.key_type_colors = flag; });
}
Settings SettingsStore::set_theme(Theme theme) {
  return update([&](Settings& s) { s.theme = theme; });
}
Settings SettingsStore::set_start_minimized(bool flag) {
  return update([&](Settings& s) { s.start_minimized = flag; });
}
Settings SettingsStore::set_vexa_staging(bool flag) {
  return update([&](Settings& s) { s.vexa_staging = flag; });
}
Settings SettingsStore::dismiss_radio(std::string version) {
  return update([&](Settings& s) { s.dismissed_radio = std::move(version); });
}

// Upsert by app: an existing link for that app gets the new layer and name, and an absent name
// clears the old one. Otherwise a link is appended, so link never adds a second entry for an app
// already listed.
Settings SettingsStore::link(uint8_t layer, std::string app, std::optional<std::string> name) {
  return update([&](Settings& s) {
    auto& links = s.smart_layers.links;
    auto it = std::find_if(links.begin(), links.end(), [&](const SmartLayerLink& l) { return l.app == app; });
    if (it != links.end()) {
      it->layer = layer;
      it->name = std::move(name);
    } else {
      links.push_back(SmartLayerLink{layer, std::move(app), std::move(name)});
    }
  });
}

// Removes every link whose app matches, duplicates included; an app with no link still triggers a
// write of the unchanged record.
Settings SettingsStore::unlink(std::string_view app) {
  return update([&](Settings& s) {
    std::erase_if(s.smart_layers.links, [&](const SmartLayerLink& l) { return l.app == app; });
  });
}

// Takes the write lock directly instead of using update, so nothing is written and the generation
// is not bumped. Clearing keep_unparsed stops a later change from renaming the file the caller
// deletes.
void SettingsStore::reset() {
  auto live = live_->write();
  live->settings = Settings{};
  live->keep_unparsed = false;
}

}  // namespace corvane
