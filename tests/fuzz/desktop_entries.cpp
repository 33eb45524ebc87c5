// Desktop entry files of installed applications: whether an entry is listed, and its values.
//
// The input is the desktop names (split at ":") up to the first NUL, then the file. Invariants: an
// entry is read only from UTF-8 text that has the main group and a Name line; its values are UTF-8
// and an icon is never empty; every list value splits into non-empty items that split the same
// way again once escaped; undoing escapes never lengthens a value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "check.h"
#include "cvn/appwatch/desktop_entry.h"

namespace {

std::string escape_list_item(std::string_view item) {
  std::string out;
  for (char c : item) {
    if (c == ';' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view names = input.substr(0, nul);
  const std::string_view file = nul == std::string_view::npos ? input : input.substr(nul + 1);
  std::vector<std::string> desktops;
  for (size_t start = 0; start <= names.size();) {
    const size_t end = std::min(names.find(':', start), names.size());
    if (end > start) desktops.emplace_back(names.substr(start, end - start));
    start = end + 1;
  }

  if (const auto entry = cvn::appwatch::parse_desktop_entry(file, desktops)) {
    FUZZ_CHECK(base::utf8_valid(file));
    FUZZ_CHECK(file.find("[Desktop Entry]") != std::string_view::npos && file.find("Name") != std::string_view::npos);
    FUZZ_CHECK(base::utf8_valid(entry->name));
    FUZZ_CHECK(!entry->icon || (!entry->icon->empty() && base::utf8_valid(*entry->icon)));
    FUZZ_CHECK(!entry->startup_wm_class || base::utf8_valid(*entry->startup_wm_class));
  }

  const auto items = cvn::appwatch::split_desktop_list(file);
  std::string again;
  for (const auto& item : items) {
    FUZZ_CHECK(!item.empty());
    again += escape_list_item(item) + ";";
  }
  FUZZ_CHECK(cvn::appwatch::split_desktop_list(again) == items);
  FUZZ_CHECK(cvn::appwatch::unescape_desktop_value(file).size() <= file.size());
  return 0;
}
