// The main window: bringing it to the front (a second start of the program, the tray's items) and
// its drag events. Apart from run.cpp, so that what calls it links without the page's files.
#include "app/common/window.h"

#include <optional>

#include "base/activity_log.h"

namespace corvane {

void show_main_window(const framework::App& app) {
  auto window = app.window("main");
  if (!window) return;
  auto done = window->show();
  if (done) done = window->unminimize();
  if (done) done = window->set_focus();
  if (!done) {
    auto entry = base::new_log_entry(base::LogLevel::Warn, "corvane::app", "Couldn't bring the window to the front");
    entry.detail = done.error().text();
    base::push_log_entry(std::move(entry));
  }
}

EventRows drag_events() {
  return {event<DragPayload>("drag-enter"), event<DragPayload>("drag-over"),
          event<std::optional<DragPayload>>("drag-leave"), event<DragPayload>("drag-drop")};
}

}  // namespace corvane
