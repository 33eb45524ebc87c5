/*
 * Finds icon files by name following the icon theme layout. On its first find, IconSearch loads
 * the chosen theme, the themes it inherits and hicolor, each read once, with every theme subfolder
 * listed once per base folder. A lookup goes through the themes in that order, taking a folder
 * that matches the size exactly or else the closest one. When no theme has the icon, it falls back
 * to files placed directly in the base folders. Found paths are remembered for the whole process
 * under a mutex, keyed by theme and base folders, name, size and scale, so every IconSearch with
 * the same setup reuses them. Misses are not remembered and are searched again each time.
 */
#include "cvn/appwatch/icon_theme.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/file.h"
#include "base/utf8.h"

namespace cvn::appwatch {

namespace fs = std::filesystem;

namespace {

// Within one folder, the order of this list is the order of preference.
constexpr std::string_view kIconExtensions[] = {".png", ".svg", ".xpm"};

// The icons found so far in this process, by (theme and folders, name, size, scale).
using IconKey = std::tuple<std::string, std::string, int, int>;
struct IconMemory {
  std::mutex mutex;
  std::map<IconKey, std::string> found;
};
IconMemory& icon_memory() {
  // This one memory is shared by every IconSearch, and its construction is thread-safe as a
  // function-local static.
  static IconMemory memory;
  return memory;
}

// index.theme as groups of keys (the same line rules as desktop entries, no escapes).
using IniGroups = std::map<std::string, std::map<std::string, std::string>, std::less<>>;
IniGroups read_theme_index(std::string_view text) {
  IniGroups groups;
  std::map<std::string, std::string>* group = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = base::trim_white_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.size() > 1 && line.starts_with('[') && line.ends_with(']')) {
      // A repeated header adds to the same group. Lines before any header are ignored because
      // `group` is null.
      group = &groups[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    const size_t eq = line.find('=');
    if (group == nullptr || eq == std::string_view::npos) continue;
    (*group)[std::string(base::trim_white_space_end(line.substr(0, eq)))] = base::trim_white_space_start(line.substr(eq + 1));
  }
  return groups;
}

// A comma-separated list of index.theme (Directories, Inherits), empty items dropped.
std::vector<std::string> split_theme_list(std::string_view value) {
  std::vector<std::string> items;
  // For example, "a, ,b," gives "a" and "b".
  for (size_t start = 0; start <= value.size();) {
    const size_t end = std::min(value.find(',', start), value.size());
    if (auto item = base::trim_white_space(value.substr(start, end - start)); !item.empty()) items.emplace_back(item);
    start = end + 1;
  }
  return items;
}

// The names in a folder (none when it cannot be listed).
std::unordered_set<std::string> list_folder(const fs::path& folder) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.insert(it->path().filename().native());
  return names;
}

int theme_int(const std::map<std::string, std::string>& keys, const std::string& key, int fallback) {
  const auto it = keys.find(key);
  if (it == keys.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(it->second.c_str(), &end, 10);
  // The whole value must be a number, so "48px" falls back. Values beyond a quarter of int's range
  // also fall back, which keeps the products in distance() within 64 bits.
  return *end == '\0' && value > INT_MIN / 4 && value < INT_MAX / 4 ? static_cast<int>(value) : fallback;
}

}  // namespace

bool IconThemeFolder::matches(int want, int want_scale) const {
  // The scale must match exactly for any type.
  if (scale != want_scale) return false;
  switch (type) {
    case Type::Fixed: return size == want;
    case Type::Scalable: return min <= want && want <= max;
    // With size 48 and the default threshold of 2, sizes 46 to 50 match.
    case Type::Threshold: return size - threshold <= want && want <= size + threshold;
  }
  return false;
}

int64_t IconThemeFolder::distance(int want, int want_scale) const {
  // A theme's numbers are each within a quarter of int's range: their products fit in 64 bits, not
  // always in an int.
  const int64_t wanted = int64_t{want} * want_scale;
  const int64_t scaled = scale;
  switch (type) {
    case Type::Fixed: return std::abs(size * scaled - wanted);
    case Type::Scalable:
      if (wanted < min * scaled) return min * scaled - wanted;
      if (wanted > max * scaled) return wanted - max * scaled;
      return 0;
    case Type::Threshold:
      if (wanted < (int64_t{size} - threshold) * scaled) return min * scaled - wanted;
      if (wanted > (int64_t{size} + threshold) * scaled) return wanted - max * scaled;
      return 0;
  }
  return 0;
}

IconThemeIndex parse_icon_theme_index(std::string_view text) {
  IniGroups groups = read_theme_index(text);
  // A missing group reads as empty, so a text without "[Icon Theme]" gives an index with no
  // folders.
  auto head = groups["Icon Theme"];
  IconThemeIndex index;
  auto subdirs = split_theme_list(head["Directories"]);
  // Scaled folders are searched after the plain ones.
  for (auto& extra : split_theme_list(head["ScaledDirectories"])) subdirs.push_back(std::move(extra));
  for (auto& subdir : subdirs) {
    const auto& keys = groups[subdir];
    IconThemeFolder folder;
    // The defaults are Size 0, Scale 1, MinSize and MaxSize equal to Size, and Threshold 2.
    folder.size = theme_int(keys, "Size", 0);
    folder.scale = theme_int(keys, "Scale", 1);
    folder.min = theme_int(keys, "MinSize", folder.size);
    folder.max = theme_int(keys, "MaxSize", folder.size);
    folder.threshold = theme_int(keys, "Threshold", 2);
    const auto type = keys.find("Type");
    // Any other Type value leaves the type as IconThemeFolder starts it.
    if (type != keys.end() && type->second == "Fixed") folder.type = IconThemeFolder::Type::Fixed;
    if (type != keys.end() && type->second == "Scalable") folder.type = IconThemeFolder::Type::Scalable;
    folder.name = std::move(subdir);
    index.folders.push_back(std::move(folder));
  }
  index.inherits = split_theme_list(head["Inherits"]);
  return index;
}

struct IconSearch::Theme {
  struct Dir {
    IconThemeFolder folder;
    // Where this subfolder exists, in base order, with the names of its files.
    std::vector<std::pair<fs::path, std::unordered_set<std::string>>> places;

    std::optional<fs::path> file(std::string_view name) const {
      for (const auto& [folder, files] : places)
        for (std::string_view ext : kIconExtensions)
          if (std::string file = std::string(name) + std::string(ext); files.contains(file)) return folder / file;
      return std::nullopt;
    }
  };
  std::vector<Dir> dirs;

  std::optional<fs::path> lookup(std::string_view name, int size, int scale) const {
    // The exact pass keeps the order of Directories and then ScaledDirectories, and the first
    // folder holding the icon wins.
    for (const Dir& dir : dirs)
      if (dir.folder.matches(size, scale))
        if (auto file = dir.file(name)) return file;
    std::optional<fs::path> closest;
    int64_t best = INT64_MAX;
    for (const Dir& dir : dirs) {
      const int64_t distance = dir.folder.distance(size, scale);
      // Only a strictly smaller distance replaces the current best, so an earlier folder wins a
      // tie.
      if (distance >= best) continue;
      if (auto file = dir.file(name)) {
        closest = std::move(file);
        best = distance;
      }
    }
    return closest;
  }
};

IconSearch::IconSearch(std::vector<fs::path> bases, std::string theme) : bases_(std::move(bases)), theme_(std::move(theme)) {
  memory_key_ = theme_;
  // A NUL cannot occur in a path, so using it as the separator keeps different theme and folder
  // lists from sharing a key.
  for (const auto& base : bases_) memory_key_ += '\0' + base.native();
}
IconSearch::~IconSearch() = default;
IconSearch::IconSearch(IconSearch&&) noexcept = default;

void IconSearch::load_themes() {
  // Themes are marked loaded before anything is read, so a search that finds no theme never loads
  // again.
  themes_.emplace();
  std::set<std::string> seen;
  load_theme(theme_, seen);
  // `seen` makes hicolor load only once, even when it is the chosen theme or is inherited.
  load_theme("hicolor", seen);  // every chain ends in hicolor
  // fallbacks_ has the same positions as bases_, which find() relies on when it builds a path.
  for (const auto& base : bases_) fallbacks_.push_back(list_folder(base));
}

// Reads `name`'s index and folders, then the themes it inherits, each once.
void IconSearch::load_theme(const std::string& name, std::set<std::string>& seen) {
  // This refuses empty names, names containing a slash and any theme already visited, which also
  // ends inheritance cycles.
  if (name.empty() || name.find('/') != std::string::npos || !seen.insert(name).second) return;
  std::optional<std::string> index;
  for (const auto& base : bases_)
    if (auto text = base::read_file(base / name / "index.theme", 1 << 20)) {
      index = std::move(*text);
      break;
    }
  if (!index) return;
  IconThemeIndex parsed = parse_icon_theme_index(*index);
  Theme theme;
  for (auto& folder : parsed.folders) {
    Theme::Dir dir;
    for (const auto& base : bases_) {
      std::error_code ec;
      if (!fs::is_directory(base / name / folder.name, ec)) continue;
      dir.places.emplace_back(base / name / folder.name, list_folder(base / name / folder.name));
    }
    dir.folder = std::move(folder);
    // A subfolder that exists in no base is dropped.
    if (!dir.places.empty()) theme.dirs.push_back(std::move(dir));
  }
  themes_->push_back(std::move(theme));
  // Inherited themes are loaded depth first, after this theme, so they are searched after it.
  for (const auto& parent : parsed.inherits) load_theme(parent, seen);
}

std::optional<std::string> IconSearch::find(std::string_view name, int size, int scale) {
  // "foo.png" names the icon "foo", as the desktop's own lookups read it.
  for (std::string_view ext : kIconExtensions)
    if (name.size() > ext.size() && name.ends_with(ext)) {
      // Only one extension is removed, so "a.svg.png" becomes "a.svg". A bare ".png" is kept as it
      // is.
      name.remove_suffix(ext.size());
      break;
    }
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const IconKey key{memory_key_, std::string(name), size, scale};
  {
    auto& memory = icon_memory();
    std::lock_guard lock(memory.mutex);
    // A remembered path is returned as a copy taken while the lock is held.
    if (auto it = memory.found.find(key); it != memory.found.end()) return it->second;
  }
  if (!themes_) load_themes();
  std::optional<fs::path> path;
  for (const Theme& theme : *themes_)
    if ((path = theme.lookup(name, size, scale))) break;
  // Base folders are tried in order, each with the extensions in preference order.
  for (size_t b = 0; !path && b < fallbacks_.size(); ++b)
    for (std::string_view ext : kIconExtensions)
      if (std::string file = std::string(name) + std::string(ext); fallbacks_[b].contains(file)) {
        path = bases_[b] / file;
        break;
      }
  // A path that is not UTF-8 is neither returned nor remembered.
  if (!path || !base::utf8_valid(path->native())) return std::nullopt;
  auto& memory = icon_memory();
  std::lock_guard lock(memory.mutex);
  // When another thread has stored the same key in the meantime, emplace keeps the earlier value.
  memory.found.emplace(key, path->native());
  return path->native();
}

}  // namespace cvn::appwatch
