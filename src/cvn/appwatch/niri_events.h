#pragma once
// niri's window events, as its IPC event stream sends them: one JSON object per line whose one
// member is named after the event. Only the window list and the focus are followed:
//
//   {"WindowsChanged":{"windows":[{"id":1,"app_id":"foot","is_focused":true,...},...]}}
//   {"WindowOpenedOrChanged":{"window":{"id":2,"app_id":"firefox","is_focused":false,...}}}
//   {"WindowClosed":{"id":2}}
//   {"WindowFocusChanged":{"id":1}}          (null when nothing has the focus)
//
// Everything else in a line is ignored. An object with several members counts by the first name in
// byte order, the way a map-backed reader sees it; a repeated key keeps its last value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::appwatch {

struct NiriWindow {
  uint64_t id = 0;
  std::string app_id;  // empty when niri gave none
  bool operator==(const NiriWindow&) const = default;
};

struct NiriWindows {
  std::optional<uint64_t> focused;  // may name a window not (yet) in the list
  std::vector<NiriWindow> windows;  // in the order they became known; ids unique
  bool operator==(const NiriWindows&) const = default;

  // The focused window's app_id, when the focus names a listed window.
  [[nodiscard]] std::optional<std::string> focused_app() const;
};

// Parses one line (a trailing line feed or CR LF allowed) and applies it. True when the line was one
// of the four window events past its first check, which may have changed `state`; a line that is not
// one JSON value, or any other event, leaves `state` as it was and gives false.
bool apply_niri_line(NiriWindows& state, std::string_view line);

}  // namespace cvn::appwatch
