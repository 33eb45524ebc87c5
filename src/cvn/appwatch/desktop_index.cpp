/*
 * Builds the application catalogue. The folders come from the environment, the scan finds the
 * .desktop files in them, each file is read and filtered, and icons are resolved through
 * IconSearch. The results are sorted in compare_apps order, and a DesktopIndex is built over them.
 * One FolderScan is shared by every folder of a build, so its folder cap applies to the whole
 * scan. DesktopFiles keeps the first file found for each id, which makes folder order the order of
 * preference. DesktopIndex::resolve runs a fixed series of steps, from strictest to loosest, over
 * lookup tables filled once in its constructor.
 */
#include "cvn/appwatch/desktop_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/utf8.h"
#include "cvn/appwatch/desktop_entry.h"
#include "cvn/appwatch/icon_theme.h"

namespace cvn::appwatch {

namespace fs = std::filesystem;

bool compare_apps(const AppInfo& a, const AppInfo& b) {
  // Both names are lower-cased on every comparison. build_catalogue sorts on keys it has
  // lower-cased once instead.
  const std::string la = base::lower_for_display(a.name), lb = base::lower_for_display(b.name);
  if (la != lb) return la < lb;
  return a.id < b.id;
}

// --- The index -------------------------------------------------------------------------------

std::string normalise_app_name(std::string_view text) {
  std::string out = base::lower_for_display(text);
  // For example, "Org.Gnome Text-Editor_X" becomes "org.gnome.text.editor.x".
  std::ranges::replace_if(out, [](char c) { return c == ' ' || c == '-' || c == '_'; }, '.');
  return out;
}

std::string last_name_segment(std::string_view text) {
  std::string normal = normalise_app_name(text);
  const size_t dot = normal.rfind('.');
  // For example, "org.gnome.Nautilus" gives "nautilus", and "firefox" gives "firefox".
  return dot == std::string::npos ? normal : normal.substr(dot + 1);
}

void DesktopIndex::add_unique(Table& table, std::string key, const std::string& id) {
  auto [it, added] = table.try_emplace(std::move(key), id);
  // The same id added twice keeps its value. A second, different id empties the value, and any
  // later id finds "" != id and clears it again, so the key stays ambiguous.
  if (!added && it->second != id) it->second.clear();
}

const std::string* DesktopIndex::match(const Table& table, const std::string& key) {
  const auto it = table.find(key);
  // An empty value marks an ambiguous key and is reported as no match.
  return it == table.end() || it->second.empty() ? nullptr : &it->second;
}

DesktopIndex::DesktopIndex(const std::vector<AppInfo>& sorted) {
  for (const AppInfo& app : sorted) {
    // by_id_ and by_class_ are plain assignments. Ids are unique because they come from a map's
    // keys, but when two apps share a StartupWMClass the later one in sorted order keeps the
    // class.
    by_id_[app.id] = app.id;
    if (app.startup_wm_class) {
      by_class_[*app.startup_wm_class] = app.id;
      add_unique(by_lower_class_, base::lower_for_display(*app.startup_wm_class), app.id);
    }
    add_unique(by_lower_id_, base::lower_for_display(app.id), app.id);
    add_unique(by_normalised_id_, normalise_app_name(app.id), app.id);
    add_unique(by_last_segment_, last_name_segment(app.id), app.id);
  }
}

std::optional<std::string> DesktopIndex::resolve(std::span<const std::string> candidates) const {
  std::vector<std::string> names;
  for (const auto& candidate : candidates) {
    const std::string_view name = base::trim_white_space(candidate);
    if (name.empty()) continue;
    names.emplace_back(name);
    // "firefox.desktop" is also tried as "firefox". The size check keeps ".desktop" on its own
    // from becoming empty.
    if (name.size() > 8 && name.ends_with(".desktop")) names.emplace_back(name.substr(0, name.size() - 8));
  }
  const std::function<const std::string*(const std::string&)> steps[] = {
      [this](const std::string& n) { return match(by_id_, n); },
      [this](const std::string& n) { return match(by_class_, n); },
      [this](const std::string& n) { return match(by_lower_class_, base::lower_for_display(n)); },
      [this](const std::string& n) { return match(by_lower_id_, base::lower_for_display(n)); },
      [this](const std::string& n) { return match(by_normalised_id_, normalise_app_name(n)); },
      [this](const std::string& n) {
        const std::string segment = last_name_segment(n);
        // The last segment is first matched against whole lower-cased ids. For example,
        // "org.mozilla.Firefox" gives "firefox", which finds the id "firefox" before the segment
        // table is tried.
        const std::string* id = match(by_lower_id_, segment);
        return id != nullptr ? id : match(by_last_segment_, segment);
      },
  };
  // Steps form the outer loop. An exact id match for the second candidate therefore beats a
  // case-folded match for the first one.
  for (const auto& step : steps)
    for (const auto& name : names)
      if (const std::string* id = step(name)) return *id;
  return std::nullopt;
}

// --- Where the entries are -------------------------------------------------------------------

CatalogueSources CatalogueSources::process() {
  // The value is copied when read. An unset variable gives none, while a variable set but empty
  // gives an empty string.
  return {.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }};
}

std::vector<std::string> current_desktops(const CatalogueSources& sources) {
  const auto value = sources.env("XDG_CURRENT_DESKTOP");
  if (!value || !base::utf8_valid(*value)) return {};
  std::vector<std::string> names;
  // Using `<=` lets the part after the last colon be read. Empty parts are skipped, so
  // "ubuntu::GNOME:" gives "ubuntu" and "GNOME".
  for (size_t start = 0; start <= value->size();) {
    const size_t end = std::min(value->find(':', start), value->size());
    if (end > start) names.push_back(value->substr(start, end - start));
    start = end + 1;
  }
  return names;
}

namespace {

std::optional<fs::path> data_home(const CatalogueSources& sources) {
  // An empty XDG_DATA_HOME counts as unset, and HOME/.local/share is used in its place.
  if (auto home = sources.env("XDG_DATA_HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = sources.env("HOME")) return fs::path(*home) / ".local/share";
  return std::nullopt;
}

std::vector<fs::path> data_dirs(const CatalogueSources& sources) {
  auto value = sources.env("XDG_DATA_DIRS");
  // The default list is used when the variable is unset, empty or not UTF-8.
  if (!value || value->empty() || !base::utf8_valid(*value)) value = "/usr/local/share:/usr/share";
  std::vector<fs::path> dirs;
  for (size_t start = 0; start <= value->size();) {
    const size_t end = std::min(value->find(':', start), value->size());
    if (end > start) dirs.emplace_back(value->substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

void add_folder(std::vector<fs::path>& folders, fs::path folder) {
  // A repeated folder keeps its first, more preferred position.
  if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
}

}  // namespace

std::vector<fs::path> application_folders(const CatalogueSources& sources) {
  std::vector<fs::path> folders;
  const auto home = data_home(sources);
  // The user's own folder comes first, so its files win ids over the system copies, since the
  // first file found for an id stays.
  if (home) add_folder(folders, *home / "applications");
  for (const auto& dir : data_dirs(sources)) add_folder(folders, dir / "applications");
  if (home) add_folder(folders, *home / "flatpak/exports/share/applications");
  add_folder(folders, sources.flatpak_applications);
  add_folder(folders, sources.snap_applications);
  return folders;
}

std::vector<fs::path> icon_folders(const CatalogueSources& sources) {
  std::vector<fs::path> folders;
  if (auto home = sources.env("HOME")) add_folder(folders, fs::path(*home) / ".icons");
  if (auto home = data_home(sources)) add_folder(folders, *home / "icons");
  for (const auto& dir : data_dirs(sources)) add_folder(folders, dir / "icons");
  add_folder(folders, sources.pixmaps);
  return folders;
}

// --- Scanning and reading --------------------------------------------------------------------

namespace {

// The folders the scan is inside of, by device and inode: a link back into one of them is a loop
// and not followed. A link to a folder elsewhere (an alias) is scanned like any folder.
using EnteredFolders = std::set<std::pair<dev_t, ino_t>>;

void scan_folder_once(const fs::path& folder, const fs::path& base, DesktopFiles& table, EnteredFolders& entered,
                      FolderScan& scan) {
  // Once the cap has been reached, every later call returns at once, so the warning below is
  // printed only once.
  if (scan.stopped) return;
  struct stat folder_status {};
  // stat follows links, so the key identifies the folder a link points to.
  if (::stat(folder.c_str(), &folder_status) != 0) return;
  const auto key = std::pair(folder_status.st_dev, folder_status.st_ino);
  // Only folders on the current path are in `entered`, so this refuses a link back into an
  // ancestor.
  if (entered.contains(key)) return;
  if (scan.folders_read == FolderScan::kMaxFoldersRead) {
    scan.stopped = true;
    base::warn("corvane_lib::appwatch", "stopped reading application folders at {}: a scan reads at most {} folders",
               folder.string(), FolderScan::kMaxFoldersRead);
    return;
  }
  ++scan.folders_read;
  // The key is erased on return, so sibling links to the same folder each read it. That repetition
  // is why the read cap exists.
  entered.insert(key);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An error while listing ends this folder's listing without a report.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat status {};
    // Entries that stat cannot reach, such as dangling links, are skipped.
    if (::stat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      scan_folder_once(path, base, table, entered, scan);
      continue;
    }
    if (path.extension() != ".desktop") continue;
    std::string id;
    bool valid = true;
    // The id joins the path parts relative to `base` with '-', so base/kde/foo.desktop gives
    // "kde-foo.desktop" before the suffix is cut. A part that is not UTF-8 drops the file.
    for (const auto& part : path.lexically_relative(base)) {
      valid = valid && base::utf8_valid(part.native());
      id += (id.empty() ? "" : "-") + part.native();
    }
    if (!valid) continue;
    // This removes the 8 bytes of ".desktop", which the extension check guarantees are there.
    id.resize(id.size() - 8);
    // An id already recorded keeps its earlier file.
    table.try_emplace(std::move(id), path);
  }
  entered.erase(key);
}

}  // namespace

void scan_application_folder(const fs::path& folder, const fs::path& base, DesktopFiles& table, FolderScan& scan) {
  EnteredFolders entered;
  scan_folder_once(folder, base, table, entered, scan);
}

std::optional<AppInfo> read_desktop_entry(const std::string& id, const fs::path& path,
                                          std::span<const std::string> desktops, IconSearch& icons) {
  // When the file cannot be read, the entry is simply left out.
  auto text = base::read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  auto entry = parse_desktop_entry(*text, desktops);
  if (!entry) return std::nullopt;
  AppInfo app{.id = id, .name = std::move(entry->name), .icon = {}, .startup_wm_class = std::move(entry->startup_wm_class)};
  if (entry->icon) {
    AppIcon icon{.name = std::move(*entry->icon), .path = {}};
    // An absolute Icon is used as it is, but only when it exists. Otherwise the name is kept with
    // no path.
    if (icon.name.starts_with('/')) {
      struct stat status {};
      if (::stat(icon.name.c_str(), &status) == 0) icon.path = icon.name;
    } else {
      // Named icons are looked up at size 64 and scale 1.
      icon.path = icons.find(icon.name, 64, 1);
    }
    app.icon = std::move(icon);
  }
  return app;
}

Catalogue build_catalogue(const CatalogueSources& sources) {
  DesktopFiles files;
  FolderScan scan;
  // Each folder is its own base, so ids are relative to the folder they were found in.
  for (const auto& folder : application_folders(sources)) scan_application_folder(folder, folder, files, scan);
  const auto desktops = current_desktops(sources);
  IconSearch icons(icon_folders(sources), "hicolor");
  // Sorted as compare_apps sorts, each name lower-cased once.
  std::vector<std::pair<std::string, AppInfo>> keyed;
  for (const auto& [id, path] : files)
    if (auto app = read_desktop_entry(id, path, desktops, icons)) keyed.emplace_back(base::lower_for_display(app->name), std::move(*app));
  std::ranges::sort(keyed, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.id < b.second.id;
  });
  Catalogue catalogue;
  catalogue.apps.reserve(keyed.size());
  for (auto& [lower, app] : keyed) catalogue.apps.push_back(std::move(app));
  // The index is built from the sorted list, which decides which application keeps a shared
  // StartupWMClass.
  catalogue.index = DesktopIndex(catalogue.apps);
  catalogue.folders_read = scan.folders_read;
  return catalogue;
}

}  // namespace cvn::appwatch
