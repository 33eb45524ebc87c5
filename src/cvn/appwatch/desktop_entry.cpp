/*
 * Reads one desktop entry file line by line, keeping only the keys of the "[Desktop Entry]" group,
 * and then decides whether the entry is an application to list on the given desktops. EntryKeys
 * collects the values as the lines go by, with a later line overwriting an earlier one for the
 * same key. The entry is accepted or refused only once the whole text has been read. The two value
 * helpers are used by EntryKeys and are also offered on their own.
 */
#include "cvn/appwatch/desktop_entry.h"

#include <algorithm>

#include "base/utf8.h"

namespace cvn::appwatch {

std::string unescape_desktop_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to pair with, so it is copied as it stands.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (const char next = value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // A string value keeps an unknown pair whole, so "a\;b" stays "a\;b". Lists use
      // split_desktop_list, which reads escapes differently.
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

std::vector<std::string> split_desktop_list(std::string_view value) {
  std::vector<std::string> items;
  std::string current;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\') {
      // The character after a backslash joins the item, so "a\;b;c" gives "a;b" and "c". A
      // backslash at the very end is dropped.
      if (++i < value.size()) current += value[i];
    } else if (value[i] == ';') {
      // Empty items are skipped, so ";;a;" gives only "a". `current` is cleared after the move so
      // that it can be reused.
      if (!current.empty()) items.push_back(std::move(current));
      current.clear();
    } else {
      current += value[i];
    }
  }
  if (!current.empty()) items.push_back(std::move(current));
  return items;
}

namespace {

// The keys of the main group as the file last sets them.
struct EntryKeys {
  std::optional<std::string> type, name, icon, wm_class;
  bool hidden = false, no_display = false;
  std::vector<std::string> only_show_in, not_show_in;

  // Keys not named here are ignored. Hidden and NoDisplay count only when the value is exactly
  // "true", and an empty Icon means no icon rather than an empty name.
  void set(std::string_view key, std::string_view value) {
    if (key == "Type") type = unescape_desktop_value(value);
    else if (key == "Name") name = unescape_desktop_value(value);
    else if (key == "StartupWMClass") wm_class = unescape_desktop_value(value);
    else if (key == "Icon") icon = value.empty() ? std::nullopt : std::optional(unescape_desktop_value(value));
    else if (key == "Hidden") hidden = value == "true";
    else if (key == "NoDisplay") no_display = value == "true";
    else if (key == "OnlyShowIn") only_show_in = split_desktop_list(value);
    else if (key == "NotShowIn") not_show_in = split_desktop_list(value);
  }
};

bool names_a_desktop(const std::vector<std::string>& items, std::span<const std::string> desktops) {
  // True when any item equals any one of the desktop names. The comparison is exact and
  // case-sensitive.
  return std::ranges::any_of(items, [&](const std::string& item) { return std::ranges::count(desktops, item) > 0; });
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, std::span<const std::string> desktops) {
  // Text that is not valid UTF-8 is refused before any line is read.
  if (!base::utf8_valid(text)) return std::nullopt;
  EntryKeys keys;
  bool in_main_group = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line is read even when it has no newline after it.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    // The size check keeps a lone "[" from counting as a header. Any other group, such as an
    // action group, turns key reading off until "[Desktop Entry]" appears again.
    if (line.size() > 1 && line.starts_with('[') && line.ends_with(']')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_main_group || eq == std::string_view::npos) continue;
    const std::string_view key = base::trim_white_space_end(line.substr(0, eq));
    // Keys such as "Name[de]" are skipped, so Name is always the unlocalised value.
    if (key.find('[') != std::string_view::npos) continue;  // a localised value
    keys.set(key, base::trim_white_space_start(line.substr(eq + 1)));
  }

  // Type must be exactly "Application", and a Name line must be present.
  if (keys.type != "Application" || !keys.name || keys.hidden || keys.no_display) return std::nullopt;
  // With no desktop names at all, any entry that has OnlyShowIn is refused.
  if (!keys.only_show_in.empty() && !names_a_desktop(keys.only_show_in, desktops)) return std::nullopt;
  if (!keys.not_show_in.empty() && names_a_desktop(keys.not_show_in, desktops)) return std::nullopt;
  return DesktopEntry{.name = std::move(*keys.name), .icon = std::move(keys.icon), .startup_wm_class = std::move(keys.wm_class)};
}

}  // namespace cvn::appwatch
