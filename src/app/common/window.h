#pragma once
// The main window's own events: files dragged over it and dropped on it (the flash view takes a
// dropped firmware file), as the page receives them.

#include <string>
#include <vector>

#include "app/common/events.h"
#include "base/json.h"
#include "framework/app.h"

namespace corvane {

struct DragPayload {
  std::vector<std::string> paths;
};

// "drag-enter", "drag-over", "drag-drop" carry the paths; "drag-leave" carries them or null.
EventRows drag_events();

// Shows window "main", leaves the minimized state and takes the focus, in that
// order; the first failure stops the sequence and becomes a warning entry.
void show_main_window(const framework::App& app);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::DragPayload> {
  using D = corvane::DragPayload;
  static constexpr std::string_view name = "DragPayload";
  static constexpr auto fields = std::tuple{field("paths", &D::paths)};
};
