#pragma once
// The main window's own events: files dragged over it and dropped on it (the flash view takes a
// dropped firmware file), as the page receives them.

#include <string>
#include <vector>

#include "app/events.h"
#include "base/json.h"

namespace corvane {

struct DragPayload {
  std::vector<std::string> paths;
};

// "drag-enter", "drag-over", "drag-drop" carry the paths; "drag-leave" carries them or null.
EventRows drag_events();

}  // namespace corvane

template <>
struct base::json::Describe<corvane::DragPayload> {
  using D = corvane::DragPayload;
  static constexpr std::string_view name = "DragPayload";
  static constexpr auto fields = std::tuple{field("paths", &D::paths)};
};
