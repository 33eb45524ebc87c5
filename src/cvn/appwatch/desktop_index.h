#pragma once
// The installed applications, read once from the desktop entries, and the index that turns the
// names a window reports (an X11 WM_CLASS, a Wayland or niri app_id) into a desktop file id.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cvn/appwatch/app_info.h"

namespace cvn::appwatch {

class IconSearch;

class DesktopIndex {
 public:
  DesktopIndex() = default;
  // The index of a catalogue already sorted by compare_apps.
  explicit DesktopIndex(const std::vector<AppInfo>& sorted);

  // The desktop file id the candidates name (in the reporter's order of preference), or none.
  [[nodiscard]] std::optional<std::string> resolve(std::span<const std::string> candidates) const;

 private:
  // A key two different ids produce is ambiguous for good and never matches: an empty value.
  using Table = std::unordered_map<std::string, std::string>;
  static void add_unique(Table& table, std::string key, const std::string& id);
  static const std::string* match(const Table& table, const std::string& key);

  Table by_id_, by_class_, by_lower_class_, by_lower_id_, by_normalised_id_, by_last_segment_;
};

struct Catalogue {
  std::vector<AppInfo> apps;  // sorted by compare_apps
  DesktopIndex index;
  size_t folders_read = 0;  // by the scan of the application folders
};

// Where the catalogue comes from: the environment (HOME, XDG_DATA_HOME, XDG_DATA_DIRS,
// XDG_CURRENT_DESKTOP, as raw bytes) and the system's fixed folders. Tests give their own.
struct CatalogueSources {
  std::function<std::optional<std::string>(const char* name)> env;
  std::filesystem::path flatpak_applications = "/var/lib/flatpak/exports/share/applications";
  std::filesystem::path snap_applications = "/var/lib/snapd/desktop/applications";
  std::filesystem::path pixmaps = "/usr/share/pixmaps";

  // This process's environment and the real folders.
  static CatalogueSources process();
};

// XDG_CURRENT_DESKTOP's names (empty parts dropped; none when unset or not UTF-8).
std::vector<std::string> current_desktops(const CatalogueSources& sources);
// The folders desktop entries are read from, most preferred first, without repetitions.
std::vector<std::filesystem::path> application_folders(const CatalogueSources& sources);
// The folders icons are looked up in, theme folders first, then the fallback folder.
std::vector<std::filesystem::path> icon_folders(const CatalogueSources& sources);

// Desktop file id to its file; the first file found for an id stays.
using DesktopFiles = std::map<std::string, std::filesystem::path>;
// One scan of the application folders, shared by the folders it starts from. A folder reached
// through several links is read once for each, so folders linking to each other over and over
// would make the reads grow without end: the scan reads at most kMaxFoldersRead folders in all,
// then enters no other folder and warns once.
struct FolderScan {
  static constexpr size_t kMaxFoldersRead = 4096;
  size_t folders_read = 0;
  bool stopped = false;
};
// Records the desktop files below `folder` (following links, a link back into a folder the scan is
// inside of excepted), their ids relative to `base`.
void scan_application_folder(const std::filesystem::path& folder, const std::filesystem::path& base, DesktopFiles& table,
                             FolderScan& scan);
// The application of an accepted entry, its icon looked up in `icons`; none otherwise.
std::optional<AppInfo> read_desktop_entry(const std::string& id, const std::filesystem::path& path,
                                          std::span<const std::string> desktops, IconSearch& icons);

// Lower case, with spaces, hyphens and underscores made full stops.
std::string normalise_app_name(std::string_view text);
// What follows the last full stop of the normalised text (all of it without one).
std::string last_name_segment(std::string_view text);

// Reads the desktop entries of this session's application folders. Never fails: what cannot be
// read is left out.
Catalogue build_catalogue(const CatalogueSources& sources = CatalogueSources::process());

}  // namespace cvn::appwatch
