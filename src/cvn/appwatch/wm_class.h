#pragma once
// The X11 property values the focus watch reads, as any client or window manager may set them.
//
// The ICCCM WM_CLASS property: the instance name and the class name, each ended by a NUL byte
// ("xterm\0XTerm\0"). Clients do not all end the last name, or give more than one name.
// _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST: windows as 32-bit words in the X server's byte order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::appwatch {

struct WmClassNames {
  std::string_view instance;
  std::string_view class_name;
};

// The bytes before the first NUL are the instance name, those after it up to the next NUL (or the end)
// the class name; without a NUL the whole value is the instance name and the class name is empty.
WmClassNames split_wm_class(std::string_view value);
// A window's names from its WM_CLASS value, instance first, as UTF-8 (what is not becomes U+FFFD).
std::vector<std::string> wm_class_window(std::string_view value);

// The window a WINDOW property value names first: none unless its format is 32 and it holds a
// word; window 0 (none active) as 0.
std::optional<uint32_t> first_window(uint8_t format, std::span<const uint8_t> value);
// The windows a WINDOW property value lists, in order (a partial last word left out); none unless
// its format is 32.
std::optional<std::vector<uint32_t>> window_list(uint8_t format, std::span<const uint8_t> value);

}  // namespace cvn::appwatch
