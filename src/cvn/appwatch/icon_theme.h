#pragma once
// Icon lookup by freedesktop.org's icon theme rules: an icon name to the file of a theme's
// icon of the wanted size and scale, else to the closest size, else to a file of that name in a
// base folder (such as /usr/share/pixmaps). Icons found are remembered for the rest of the process;
// names not found are searched again the next time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace cvn::appwatch {

// One folder of an icon theme as its index.theme describes it, and how near its icons come to a
// wanted size (the rules' DirectoryMatchesSize and DirectorySizeDistance).
struct IconThemeFolder {
  enum class Type { Fixed, Scalable, Threshold };
  std::string name;
  Type type = Type::Threshold;
  int size = 0, scale = 1, min = 0, max = 0, threshold = 2;

  [[nodiscard]] bool matches(int want, int want_scale) const;
  [[nodiscard]] int64_t distance(int want, int want_scale) const;
};

// What an index.theme says: its folders (Directories, then ScaledDirectories) and the themes it
// inherits, in its order. Numbers that do not read as numbers, or lie far outside any icon size,
// are taken as missing.
struct IconThemeIndex {
  std::vector<IconThemeFolder> folders;
  std::vector<std::string> inherits;
};
[[nodiscard]] IconThemeIndex parse_icon_theme_index(std::string_view text);

class IconSearch {
 public:
  // `bases` in order of preference: the folders holding theme folders ($HOME/.icons, each data
  // folder's "icons"), then the plain fallback folders (/usr/share/pixmaps).
  IconSearch(std::vector<std::filesystem::path> bases, std::string theme);
  ~IconSearch();
  IconSearch(IconSearch&&) noexcept;

  // The file of icon `name` at `size` and `scale`, PNG before SVG before XPM; only paths that are
  // valid UTF-8 (the list of applications is JSON) count.
  std::optional<std::string> find(std::string_view name, int size, int scale);

 private:
  struct Theme;
  void load_themes();
  void load_theme(const std::string& name, std::set<std::string>& seen);

  std::vector<std::filesystem::path> bases_;
  std::string theme_;
  std::string memory_key_;  // the theme and the folders: what a remembered icon belongs to
  std::optional<std::vector<Theme>> themes_;  // the theme and those it inherits, read on first use
  std::vector<std::unordered_set<std::string>> fallbacks_;  // the names in each base folder
};

}  // namespace cvn::appwatch
