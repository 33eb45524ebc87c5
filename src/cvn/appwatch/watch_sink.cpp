/*
 * Builds a WatchSink whose copies share a focus slot, a window list and a channel sender. It also
 * turns a window's candidates into a focus id. set_focus resolves the candidates through the
 * DesktopIndex, falling back to a trimmed candidate. publish_focus sends an id only when it
 * differs from the last one stored.
 */
#include "cvn/appwatch/watch_sink.h"

#include "base/utf8.h"

namespace cvn::appwatch {

std::pair<WatchSink, base::Receiver<std::optional<std::string>>> WatchSink::make(
    std::shared_ptr<const DesktopIndex> index) {
  auto [tx, rx] = base::channel<std::optional<std::string>>();
  WatchSink sink{.index = std::move(index),
                 .focused = std::make_shared<base::Mutex<std::optional<std::string>>>(),
                 .windows = std::make_shared<base::Mutex<std::vector<Window>>>(),
                 .changes = std::move(tx)};
  return {std::move(sink), std::move(rx)};
}

void WatchSink::set_windows(std::vector<Window> list) const { *windows->lock() = std::move(list); }

std::optional<std::string> window_key(const DesktopIndex& index, const Window& candidates) {
  if (auto id = index.resolve(candidates)) return id;
  // Candidates are tried from last to first: {"  ", "Firefox "} skips nothing before "Firefox "
  // and gives "Firefox".
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
    if (auto trimmed = base::trim_white_space(*it); !trimmed.empty()) return std::string(trimmed);
  return std::nullopt;
}

void WatchSink::set_focus(const Window& candidates) const { publish_focus(window_key(*index, candidates)); }

void WatchSink::publish_focus(std::optional<std::string> id) const {
  auto slot = focused->lock();
  // An id equal to the stored one, including two nullopts, returns here, so a repeated report
  // sends nothing.
  if (*slot == id) return;
  *slot = id;
  // Sent under the slot's lock, so two backends' changes reach the channel in the order stored.
  (void)changes.send(std::move(id));
}

}  // namespace cvn::appwatch
