/*
 * Turns raw X11 property bytes into values: a WM_CLASS value is split at its NUL bytes into
 * instance and class names and made UTF-8, and window ids are read as 32-bit words, either the
 * first one or every whole one.
 */
#include "cvn/appwatch/wm_class.h"

#include <cstring>

#include "base/utf8.h"

namespace cvn::appwatch {

WmClassNames split_wm_class(std::string_view value) {
  size_t nul = value.find('\0');
  if (nul == std::string_view::npos) return {value, {}};
  std::string_view rest = value.substr(nul + 1);
  // For "xterm\0XTerm\0" the NUL is at 5, rest is "XTerm\0" and the class name is "XTerm"; with no
  // second NUL, find gives npos and the whole rest is kept.
  return {value.substr(0, nul), rest.substr(0, rest.find('\0'))};
}

std::vector<std::string> wm_class_window(std::string_view value) {
  const auto names = split_wm_class(value);
  return {base::utf8_lossy(names.instance), base::utf8_lossy(names.class_name)};
}

std::optional<uint32_t> first_window(uint8_t format, std::span<const uint8_t> value) {
  if (format != 32 || value.size() < 4) return std::nullopt;
  uint32_t window = 0;
  std::memcpy(&window, value.data(), sizeof window);
  return window;
}

std::optional<std::vector<uint32_t>> window_list(uint8_t format, std::span<const uint8_t> value) {
  if (format != 32) return std::nullopt;
  // Integer division drops a partial last word: 10 bytes give 2 windows copied from the first 8
  // bytes.
  std::vector<uint32_t> windows(value.size() / 4);
  if (!windows.empty()) std::memcpy(windows.data(), value.data(), windows.size() * 4);
  return windows;
}

}  // namespace cvn::appwatch
