// The X11 backend: the window manager's root-window properties _NET_ACTIVE_WINDOW (the focus) and
// _NET_CLIENT_LIST (the managed windows), each window named by its WM_CLASS (see wm_class.h).
//
// The start connects, interns the two atoms, asks for property changes on the root window and reports
// once; the thread "cvn-appwatch-x11" then waits on the connection's descriptor and its stop request
// and reads the property again after each change. Every request waits for its reply before the next
// one goes out; events arriving meanwhile stay queued in xcb and are answered in order afterwards.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"
#include "base/worker.h"
#include "cvn/appwatch/watch_sink.h"
#include "cvn/appwatch/wm_class.h"

namespace cvn::appwatch {

namespace {

constexpr uint32_t kMaxClientWindows = 4096;
constexpr uint32_t kWmClassWords = 256;  // 1,024 bytes

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbBox = std::unique_ptr<T, XcbFree>;

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// What xcb's connection error codes mean.
std::string xcb_connection_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection to the display failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "passing a descriptor failed";
    default: return fmt::format("connection error {}", code);
  }
}

std::string x11_error_text(const xcb_generic_error_t& e) {
  return fmt::format("X11 error {} for request {}.{}", e.error_code, e.major_code, e.minor_code);
}

struct X11Watch {
  XcbConnection connection;
  xcb_window_t root = 0;
  xcb_atom_t active_atom = XCB_ATOM_NONE;
  std::optional<xcb_atom_t> client_list_atom;
  WatchSink sink;
};

std::expected<xcb_atom_t, std::string> x11_intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data());
  xcb_generic_error_t* raw_error = nullptr;
  XcbBox<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, &raw_error));
  XcbBox<xcb_generic_error_t> error(raw_error);
  if (int code = xcb_connection_has_error(c); code != 0)
    return std::unexpected(fmt::format("could not ask the display for {} ({})", name, xcb_connection_text(code)));
  if (error) return std::unexpected(fmt::format("the display does not know {} ({})", name, x11_error_text(*error)));
  if (!reply) return std::unexpected(fmt::format("the display does not know {} (no reply)", name));
  return reply->atom;
}

// A property of `window`, `words` 32-bit units from its start; none on a failed request or an error.
XcbBox<xcb_get_property_reply_t> x11_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                              xcb_atom_t type, uint32_t words) {
  auto cookie = xcb_get_property(c, 0, window, property, type, 0, words);
  xcb_generic_error_t* raw_error = nullptr;
  XcbBox<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &raw_error));
  XcbBox<xcb_generic_error_t> error(raw_error);
  if (error) return nullptr;
  return reply;
}

// A property's value bytes as the reply carries them.
std::span<const uint8_t> x11_value(const xcb_get_property_reply_t& reply) {
  return {static_cast<const uint8_t*>(xcb_get_property_value(&reply)),
          static_cast<size_t>(xcb_get_property_value_length(&reply))};
}

std::optional<Window> x11_window_names(xcb_connection_t* c, xcb_window_t window) {
  auto reply = x11_property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kWmClassWords);
  if (!reply) return std::nullopt;
  const auto value = x11_value(*reply);
  return wm_class_window({reinterpret_cast<const char*>(value.data()), value.size()});
}

void x11_report_active(const X11Watch& w) {
  xcb_connection_t* c = w.connection.get();
  auto reply = x11_property(c, w.root, w.active_atom, XCB_ATOM_WINDOW, 1);
  std::optional<Window> names;
  if (reply)
    if (auto active = first_window(reply->format, x11_value(*reply)); active && *active != 0)
      names = x11_window_names(c, *active);
  if (names) w.sink.set_focus(*names);
  else w.sink.publish_focus(std::nullopt);
}

void x11_report_clients(const X11Watch& w) {
  xcb_connection_t* c = w.connection.get();
  auto reply = x11_property(c, w.root, *w.client_list_atom, XCB_ATOM_WINDOW, kMaxClientWindows);
  if (!reply) return;
  const auto ids = window_list(reply->format, x11_value(*reply));
  if (!ids) return;
  std::vector<Window> list;
  for (const uint32_t id : *ids)
    if (auto names = x11_window_names(c, id)) list.push_back(std::move(*names));
  w.sink.set_windows(std::move(list));
}

// The next event: from xcb's queue, else once the descriptor is readable; none when the connection
// fails or the wake descriptor is signalled.
XcbBox<xcb_generic_event_t> x11_next_event(xcb_connection_t* c, int wake) {
  for (;;) {
    if (XcbBox<xcb_generic_event_t> event(xcb_poll_for_event(c)); event) return event;
    if (xcb_connection_has_error(c)) return nullptr;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return nullptr;
    if (fds[1].revents != 0) return nullptr;
  }
}

void x11_watch_loop(const X11Watch& w, int wake) {
  for (;;) {
    if (w.sink.closed()) return;
    auto event = x11_next_event(w.connection.get(), wake);
    if (!event) return;
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (notify->window != w.root) continue;
    if (notify->atom == w.active_atom) x11_report_active(w);
    else if (w.client_list_atom && notify->atom == *w.client_list_atom) x11_report_clients(w);
  }
}

class X11WakeFd {
 public:
  X11WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  X11WakeFd(const X11WakeFd&) = delete;
  X11WakeFd& operator=(const X11WakeFd&) = delete;
  ~X11WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  void signal() const {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::string> start_x11_watch(WatchSink sink) {
  int screen_number = 0;
  XcbConnection connection(xcb_connect(nullptr, &screen_number));
  xcb_connection_t* c = connection.get();
  if (int code = xcb_connection_has_error(c); code != 0) {
    if (code == XCB_CONN_CLOSED_INVALID_SCREEN) return std::unexpected(std::string("the display has no screen"));
    return std::unexpected(fmt::format("no X11 display ({})", xcb_connection_text(code)));
  }

  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  if (screen_number < 0 || screen_number >= screens.rem) return std::unexpected(std::string("the display has no screen"));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  X11Watch watch{.connection = std::move(connection), .root = screens.data->root, .sink = std::move(sink)};

  auto active = x11_intern(c, "_NET_ACTIVE_WINDOW");
  if (!active) return std::unexpected(active.error());
  watch.active_atom = *active;
  // Without a client list the focus is still followed.
  if (auto clients = x11_intern(c, "_NET_CLIENT_LIST")) watch.client_list_atom = *clients;

  const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  auto cookie = xcb_change_window_attributes_checked(c, watch.root, XCB_CW_EVENT_MASK, mask);
  XcbBox<xcb_generic_error_t> refused(xcb_request_check(c, cookie));
  if (int code = xcb_connection_has_error(c); code != 0)
    return std::unexpected(fmt::format("could not watch the root window ({})", xcb_connection_text(code)));
  if (refused) return std::unexpected(fmt::format("could not watch the root window ({})", x11_error_text(*refused)));

  x11_report_active(watch);
  if (watch.client_list_atom) x11_report_clients(watch);

  auto wake = std::make_shared<X11WakeFd>();
  if (wake->get() < 0)
    return std::unexpected(fmt::format("could not start the watch thread ({})", base::IoError::last().text()));
  // The thread holds its own Worker: nobody else keeps the handle, and dropping it would ask for a stop.
  auto self = std::make_shared<base::Worker>();
  auto worker = base::Worker::spawn(
      "cvn-appwatch-x11", [self, watch = std::move(watch), wake](base::StopToken stop) mutable {
        stop.on_stop([wake] { wake->signal(); });
        x11_watch_loop(watch, wake->get());
        self.reset();
      });
  if (!worker) return std::unexpected(fmt::format("could not start the watch thread ({})", worker.error().text()));
  worker->detach();
  *self = std::move(*worker);
  return {};
}

}  // namespace cvn::appwatch
