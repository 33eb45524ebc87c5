#pragma once
// The user's preferences and their file, "settings.json" in the configuration directory.
//
// The file is one JSON object with all ten keys in the order of `Settings`, two-space indented, no
// newline at the end. Reading is lenient where it cannot hurt (unknown keys skipped, missing keys
// defaulted, the array form accepted) and strict everywhere else: any other fault makes the whole
// file unreadable, and the program then starts from the defaults; the file itself is kept aside at
// the first change, not written over.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace corvane {

inline constexpr std::string_view kSettingsLog = "corvane_lib::settings";

enum class Theme : uint8_t { Light, Dark };

struct PinKey {
  uint16_t pid = 0;
  std::string layout_id;
  std::optional<std::string> bond;
  bool operator==(const PinKey&) const = default;
};

struct SmartLayerLink {
  uint8_t layer = 0;
  std::string app;
  std::optional<std::string> name;
  bool operator==(const SmartLayerLink&) const = default;
};

struct SmartLayers {
  bool enabled = false;
  std::vector<SmartLayerLink> links;
  bool operator==(const SmartLayers&) const = default;
};

struct Settings {
  std::optional<PinKey> pinned;
  std::optional<bool> update_check;
  std::optional<bool> key_type_colors;
  std::optional<Theme> theme;
  SmartLayers smart_layers;
  std::vector<std::string> known_ble;
  bool start_minimized = false;
  bool vexa_staging = false;
  std::optional<std::string> dismissed_radio;
  std::optional<bool> tray;
  bool operator==(const Settings&) const = default;
};

// Bytes of a settings document to the record, or the reader's description of the first fault.
std::expected<Settings, base::json::Error> read_settings(std::string_view bytes);
// The file form (indented) and the compact form of the record and its parts.
std::string settings_file_text(const Settings& s);
std::string settings_compact(const Settings& s);
std::string pin_key_compact(const std::optional<PinKey>& pin);
std::string smart_layers_compact(const SmartLayers& s);

// Where a settings file that could not be parsed is kept before the first change writes over it:
// beside it, "settings.json.unreadable"; a later one replaces an earlier one.
std::filesystem::path unreadable_settings_path(const std::filesystem::path& path);

// The atomic JSON write of the record's file form, into the configuration folder (made private when
// it is missing).
std::expected<void, base::IoError> write_settings(const std::filesystem::path& path, const Settings& s,
                                                  std::optional<uint64_t> generation = std::nullopt);

class SettingsStore {
 public:
  // The name a missing-state stop shows.
  static constexpr std::string_view kTypePath = "corvane_lib::settings::SettingsStore";

  // Reads the file; a missing or unreadable file gives the defaults (an unparsable one with a warning).
  static SettingsStore load(std::filesystem::path path);
  SettingsStore(std::filesystem::path path, Settings settings);

  const std::filesystem::path& path() const { return path_; }

  Settings snapshot() const;
  std::optional<PinKey> pinned() const;
  bool start_minimized() const;
  std::optional<bool> tray() const;
  bool vexa_staging() const;
  std::optional<std::string> dismissed_radio() const;
  SmartLayers smart_layers() const;
  std::vector<std::string> known_ble() const;

  // Each change is made in memory and the whole record written at once; a failed write is only
  // logged and the change stays. A file that could not be parsed is first moved aside (see
  // unreadable_settings_path). Each returns the new record.
  Settings set_pinned(std::optional<PinKey> pin);
  Settings set_update_check(bool flag);
  Settings set_smart_layers_enabled(bool flag);
  Settings set_tray(bool flag);
  Settings set_key_type_colors(bool flag);
  Settings set_theme(Theme theme);
  Settings set_start_minimized(bool flag);
  Settings set_vexa_staging(bool flag);
  Settings link(uint8_t layer, std::string app, std::optional<std::string> name);
  Settings unlink(std::string_view app);
  Settings dismiss_radio(std::string version);

  // Back to the defaults in memory only; the caller deletes the file.
  void reset();

 private:
  template <class Change>
  Settings update(Change change);

  struct Live {
    Settings settings;
    uint64_t generation = 0;  // numbers the copies written, so an older one never wins
    bool keep_unparsed = false;  // the file could not be parsed and is still to be moved aside
  };

  std::filesystem::path path_;
  std::unique_ptr<base::RwLock<Live>> live_;
};

}  // namespace corvane

template <>
struct base::json::DescribeEnum<corvane::Theme> {
  static constexpr std::string_view name = "Theme";
  static constexpr std::array variants{
      std::pair{corvane::Theme::Light, std::string_view{"light"}},
      std::pair{corvane::Theme::Dark, std::string_view{"dark"}},
  };
};

template <>
struct base::json::Describe<corvane::PinKey> {
  static constexpr std::string_view name = "PinKey";
  static constexpr auto fields = std::tuple{
      field("pid", &corvane::PinKey::pid),
      field("layout_id", &corvane::PinKey::layout_id),
      field("bond", &corvane::PinKey::bond, kSkipIfNone),
  };
};

template <>
struct base::json::Describe<corvane::SmartLayerLink> {
  static constexpr std::string_view name = "SmartLayerLink";
  static constexpr auto fields = std::tuple{
      field("layer", &corvane::SmartLayerLink::layer, kRequired),
      field("app", &corvane::SmartLayerLink::app, kRequired),
      field("name", &corvane::SmartLayerLink::name, kSkipIfNone),
  };
};

template <>
struct base::json::Describe<corvane::SmartLayers> {
  static constexpr std::string_view name = "SmartLayers";
  static constexpr auto fields = std::tuple{
      field("enabled", &corvane::SmartLayers::enabled),
      field("links", &corvane::SmartLayers::links),
  };
};

template <>
struct base::json::Describe<corvane::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("pinned", &corvane::Settings::pinned),
      field("update_check", &corvane::Settings::update_check),
      field("key_type_colors", &corvane::Settings::key_type_colors),
      field("theme", &corvane::Settings::theme),
      field("smart_layers", &corvane::Settings::smart_layers),
      field("known_ble", &corvane::Settings::known_ble),
      field("start_minimized", &corvane::Settings::start_minimized),
      field("vexa_staging", &corvane::Settings::vexa_staging),
      field("dismissed_radio", &corvane::Settings::dismissed_radio),
      field("tray", &corvane::Settings::tray),
  };
};
