// The focused window on compositors with the wlr foreign-toplevel protocol (sway, Hyprland, labwc,
// river, ...): the manager announces a handle per toplevel window, each handle reports its app_id and
// state and then "done", which commits them together. After each batch of events that changed the
// set, the open windows and the activated one go to the sink.
//
// Everything runs on a queue of its own, so nothing else using libwayland in this process dispatches
// our events. The start dispatches on the caller's thread; afterwards only "cvn-appwatch-wlr" does,
// so the set needs no lock. That thread waits on the display's fd and an eventfd that a stop request
// writes, so a stop reaches it while the compositor is quiet.
#include "cvn/appwatch/wlr_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <wayland-client.h>

#include "base/result.h"
#include "base/utf8.h"
#include "wlr-foreign-toplevel-client.h"

namespace cvn::appwatch {
namespace {

using ToplevelHandle = zwlr_foreign_toplevel_handle_v1;
using ToplevelManager = zwlr_foreign_toplevel_manager_v1;

constexpr const char* kWlrManagerInterface = "zwlr_foreign_toplevel_manager_v1";
constexpr uint32_t kWlrManagerVersion = 3;  // the newest this code knows (adds the parent event)

// One toplevel. Its app_id and state are atomic up to "done": the events fill the pending values,
// done makes them current.
struct ToplevelEntry {
  std::string app_id;
  std::optional<std::string> pending_app_id;
  bool activated = false;
  std::optional<bool> pending_activated;
};

struct ToplevelSet {
  WatchSink sink;
  std::map<ToplevelHandle*, ToplevelEntry> entries;
  bool changed = false;
  bool finished = false;

  // Reports the set when a batch changed it: every window by its app_id (empty when none came yet),
  // then the first activated one, or no focus.
  void flush() {
    if (!changed) return;
    changed = false;
    std::vector<Window> windows;
    windows.reserve(entries.size());
    for (const auto& [handle, entry] : entries) windows.push_back(Window{entry.app_id});
    sink.set_windows(std::move(windows));
    for (const auto& [handle, entry] : entries) {
      if (!entry.activated) continue;
      sink.set_focus(Window{entry.app_id});
      return;
    }
    sink.publish_focus(std::nullopt);
  }
};

ToplevelSet& wlr_toplevel_set(void* data) { return *static_cast<ToplevelSet*>(data); }

void wlr_handle_app_id(void* data, ToplevelHandle* handle, const char* app_id) {
  wlr_toplevel_set(data).entries[handle].pending_app_id = base::utf8_lossy(app_id ? app_id : "");
}

void wlr_handle_state(void* data, ToplevelHandle* handle, wl_array* state) {
  bool activated = false;
  const auto* values = static_cast<const uint32_t*>(state->data);
  for (size_t i = 0; i < state->size / sizeof(uint32_t); ++i)
    if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
  wlr_toplevel_set(data).entries[handle].pending_activated = activated;
}

void wlr_handle_done(void* data, ToplevelHandle* handle) {
  auto& set = wlr_toplevel_set(data);
  if (auto it = set.entries.find(handle); it != set.entries.end()) {
    auto& entry = it->second;
    if (entry.pending_app_id) entry.app_id = *std::exchange(entry.pending_app_id, std::nullopt);
    if (entry.pending_activated) entry.activated = *std::exchange(entry.pending_activated, std::nullopt);
  }
  set.changed = true;
}

void wlr_handle_closed(void* data, ToplevelHandle* handle) {
  auto& set = wlr_toplevel_set(data);
  set.entries.erase(handle);
  set.changed = true;
  // The compositor sends nothing more for it; the handle's id goes back with its destroy request.
  zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

void wlr_ignore_text(void*, ToplevelHandle*, const char*) {}
void wlr_ignore_output(void*, ToplevelHandle*, wl_output*) {}
void wlr_ignore_parent(void*, ToplevelHandle*, ToplevelHandle*) {}

constexpr zwlr_foreign_toplevel_handle_v1_listener kWlrHandleListener = {
    .title = wlr_ignore_text,
    .app_id = wlr_handle_app_id,
    .output_enter = wlr_ignore_output,
    .output_leave = wlr_ignore_output,
    .state = wlr_handle_state,
    .done = wlr_handle_done,
    .closed = wlr_handle_closed,
    .parent = wlr_ignore_parent,
};

void wlr_manager_toplevel(void* data, ToplevelManager*, ToplevelHandle* handle) {
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kWlrHandleListener, data);
  wlr_toplevel_set(data).entries[handle] = ToplevelEntry{};
}

void wlr_manager_finished(void* data, ToplevelManager*) { wlr_toplevel_set(data).finished = true; }

constexpr zwlr_foreign_toplevel_manager_v1_listener kWlrManagerListener = {
    .toplevel = wlr_manager_toplevel,
    .finished = wlr_manager_finished,
};

// The first manager global the registry lists.
struct WlrManagerGlobal {
  std::optional<uint32_t> name;
  uint32_t version = 0;
};

void wlr_registry_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  auto& found = *static_cast<WlrManagerGlobal*>(data);
  if (found.name || std::string_view(interface) != kWlrManagerInterface) return;
  found.name = name;
  found.version = version;
}

void wlr_registry_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kWlrRegistryListener = {
    .global = wlr_registry_global,
    .global_remove = wlr_registry_global_remove,
};

// The eventfd a stop request writes; shared with the wake-up, which may run after the thread ended.
struct WlrStopSignal {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  WlrStopSignal() = default;
  WlrStopSignal(const WlrStopSignal&) = delete;
  WlrStopSignal& operator=(const WlrStopSignal&) = delete;
  ~WlrStopSignal() {
    if (fd >= 0) ::close(fd);
  }
  void raise() const {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

// The connection and every object on it, taken down in reverse order of creation.
struct WlrConnection {
  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  wl_display* display_on_queue = nullptr;  // a wrapper: requests through it create objects on `queue`
  wl_registry* registry = nullptr;
  WlrManagerGlobal global;
  ToplevelManager* manager = nullptr;
  std::unique_ptr<ToplevelSet> set;

  WlrConnection() = default;
  WlrConnection(const WlrConnection&) = delete;
  WlrConnection& operator=(const WlrConnection&) = delete;
  ~WlrConnection() {
    if (set)
      for (const auto& [handle, entry] : set->entries) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (manager) zwlr_foreign_toplevel_manager_v1_destroy(manager);
    if (registry) wl_registry_destroy(registry);
    if (display_on_queue) wl_proxy_wrapper_destroy(display_on_queue);
    if (queue) wl_event_queue_destroy(queue);
    if (display) wl_display_disconnect(display);
  }

  // The connection's error once it failed, else errno's.
  [[nodiscard]] std::string error_text() const {
    int code = display ? wl_display_get_error(display) : 0;
    return (code ? base::IoError::from_errno(code) : base::IoError::last()).text();
  }
};

// Connects, finds and binds the manager, and takes in the toplevels that exist already.
std::expected<std::unique_ptr<WlrConnection>, std::string> connect_wlr(WatchSink sink) {
  auto c = std::make_unique<WlrConnection>();
  c->display = wl_display_connect(nullptr);
  if (!c->display) return std::unexpected(fmt::format("no Wayland connection ({})", base::IoError::last().text()));

  c->queue = wl_display_create_queue(c->display);
  if (c->queue) c->display_on_queue = static_cast<wl_display*>(wl_proxy_create_wrapper(c->display));
  if (c->display_on_queue) {
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(c->display_on_queue), c->queue);
    c->registry = wl_display_get_registry(c->display_on_queue);
  }
  if (!c->registry || wl_registry_add_listener(c->registry, &kWlrRegistryListener, &c->global) != 0 ||
      wl_display_roundtrip_queue(c->display, c->queue) < 0)
    return std::unexpected(fmt::format("could not read the Wayland registry ({})", c->error_text()));

  if (!c->global.name || c->global.version == 0) return std::unexpected(std::string("not advertised by this compositor"));
  c->set = std::make_unique<ToplevelSet>(ToplevelSet{.sink = std::move(sink)});
  c->manager = static_cast<ToplevelManager*>(wl_registry_bind(c->registry, *c->global.name,
                                                              &zwlr_foreign_toplevel_manager_v1_interface,
                                                              std::min(c->global.version, kWlrManagerVersion)));
  if (c->manager) zwlr_foreign_toplevel_manager_v1_add_listener(c->manager, &kWlrManagerListener, c->set.get());

  // The compositor announces the toplevels that exist, with their state, before the sync's answer.
  if (!c->manager || wl_display_roundtrip_queue(c->display, c->queue) < 0)
    return std::unexpected(fmt::format("the compositor closed the connection ({})", c->error_text()));
  return c;
}

// Waits until `fd` is ready for `events`; false when the stop signal came first or poll failed.
bool wlr_wait(int fd, short events, const WlrStopSignal& stop) {
  pollfd fds[2] = {{.fd = fd, .events = events}, {.fd = stop.fd, .events = POLLIN}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;  // an error or hang-up shows in the read or flush that follows
  }
}

// One batch: the events already queued, else sends the pending requests, waits for the compositor's
// next events, reads and handles them. False when the connection failed or a stop was requested.
bool wlr_dispatch_blocking(WlrConnection& c, const WlrStopSignal& stop) {
  if (wl_display_prepare_read_queue(c.display, c.queue) != 0)
    return wl_display_dispatch_queue_pending(c.display, c.queue) >= 0;
  const int fd = wl_display_get_fd(c.display);
  while (wl_display_flush(c.display) < 0) {
    if (errno != EAGAIN || !wlr_wait(fd, POLLOUT, stop)) {
      wl_display_cancel_read(c.display);
      return false;
    }
  }
  if (!wlr_wait(fd, POLLIN, stop)) {
    wl_display_cancel_read(c.display);
    return false;
  }
  if (wl_display_read_events(c.display) < 0) return false;
  return wl_display_dispatch_queue_pending(c.display, c.queue) >= 0;
}

void run_wlr_watch(WlrConnection& c, const WlrStopSignal& stop) {
  auto& set = *c.set;
  while (!set.sink.closed() && !set.finished) {
    if (!wlr_dispatch_blocking(c, stop)) return;
    set.flush();
  }
}

// Starts the thread over a connection that has reported its first state. With `parking`, the
// thread's handle goes there and the thread keeps it, so that letting go of it stops nothing.
std::expected<base::Worker, std::string> start_wlr_thread(WatchSink sink, std::shared_ptr<base::Worker> parking) {
  auto connection = connect_wlr(std::move(sink));
  if (!connection) return std::unexpected(connection.error());
  (*connection)->set->flush();

  auto stop = std::make_shared<WlrStopSignal>();
  if (stop->fd < 0)
    return std::unexpected(fmt::format("could not start the watch thread ({})", base::IoError::last().text()));
  auto worker = base::Worker::spawn(
      "cvn-appwatch-wlr", [c = std::move(*connection), stop, parking](base::StopToken token) mutable {
        token.on_stop([stop] { stop->raise(); });
        run_wlr_watch(*c, *stop);
        c.reset();  // the connection, the set and its share of the sink go with the thread
      });
  if (!worker) return std::unexpected(fmt::format("could not start the watch thread ({})", worker.error().text()));
  return std::move(*worker);
}

}  // namespace

std::expected<base::Worker, std::string> open_wlr_watch(WatchSink sink) { return start_wlr_thread(std::move(sink), nullptr); }

std::expected<void, std::string> start_wlr_watch(WatchSink sink) {
  // Dropping a Worker asks it to stop; the thread holds its own handle instead, detached first so
  // that it may drop it on its own thread.
  auto parking = std::make_shared<base::Worker>();
  auto worker = start_wlr_thread(std::move(sink), parking);
  if (!worker) return std::unexpected(worker.error());
  worker->detach();
  *parking = std::move(*worker);
  return {};
}

}  // namespace cvn::appwatch
