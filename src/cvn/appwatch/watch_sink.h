#pragma once
// What every focus-watch backend reports to: the window list, the focused application, and the
// channel that carries each change of the focused application to the application's task.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/sync.h"
#include "cvn/appwatch/desktop_index.h"

namespace cvn::appwatch {

// A window's candidate names, in the backend's order of preference (X11: instance, then class;
// Wayland and niri: the app_id).
using Window = std::vector<std::string>;

// Copies share everything; each backend keeps its own copy, and with it a sender of the channel.
struct WatchSink {
  std::shared_ptr<const DesktopIndex> index;
  std::shared_ptr<base::Mutex<std::optional<std::string>>> focused;  // the last id published
  std::shared_ptr<base::Mutex<std::vector<Window>>> windows;
  base::Sender<std::optional<std::string>> changes;

  // A sink over `index`, with an empty slot and window list, and the receiving end of its channel.
  static std::pair<WatchSink, base::Receiver<std::optional<std::string>>> make(std::shared_ptr<const DesktopIndex> index);

  // Replaces the open-window list whole; sends nothing.
  void set_windows(std::vector<Window> list) const;
  // The focused window's candidates: the id they resolve to, else the last candidate that is not
  // empty once trimmed (trimmed), else none; then publish_focus.
  void set_focus(const Window& candidates) const;
  // Stores and sends `id` when it differs from the id published last; a closed channel drops it.
  void publish_focus(std::optional<std::string> id) const;
  // True once the receiving side is gone: a backend's thread then ends.
  [[nodiscard]] bool closed() const { return changes.closed(); }
};

// The key of a window for lists: what its candidates resolve to, else its last candidate that is
// not empty once trimmed; none when it has neither.
std::optional<std::string> window_key(const DesktopIndex& index, const Window& candidates);

// Backends. Each reports the state it finds once before it returns, then runs on a thread of its own
// that ends with the connection or once the sink's channel is closed; an error text otherwise.
[[nodiscard]] std::expected<void, std::string> start_wlr_watch(WatchSink sink);
[[nodiscard]] std::expected<void, std::string> start_niri_watch(WatchSink sink);
[[nodiscard]] std::expected<void, std::string> start_x11_watch(WatchSink sink);

}  // namespace cvn::appwatch
