#pragma once
// A keyboard model plugged in, its HID worker and a started keyboard session whose own waits run on
// a manual clock: the rig of every test that needs a live session. The keyboard sits on a test bed's
// hidraw node (the test binary runs under umockdev) or behind a Bluetooth link.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "cvn/transport/session.h"
#include "sim/gatt_keyboard.h"
#include "sim/hidraw_keyboard.h"
#include "sim/testbed.h"

namespace sim {

class SessionRig {
 public:
  enum class Link { Hidraw, Bluetooth };

  // `setup` runs on the keyboard model before the host opens it.
  SessionRig(KeyboardSpec spec, dorn::core::KeyboardModel model, std::function<void(Keyboard&)> setup = {}, Link link = Link::Hidraw);
  // Stops the session (see stop), waits for the session's thread to end, also when the session was
  // handed on (the thread waits on this rig's clock), then for the HID worker.
  ~SessionRig();
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  Keyboard& kb() { return gatt_ ? gatt_->keyboard() : kb_->keyboard(); }
  HidrawKeyboard& device() { return *kb_; }  // the hidraw link only
  base::ManualClock& clock() { return clock_; }
  cvn::transport::LiveSession& session() { return *session_; }
  // Hands the session to its next owner; the rig no longer stops it, but outlives its thread: the
  // new owner must have ended the session (dropped it, or seen it close) before the rig goes.
  cvn::transport::LiveSession take_session();

  // The next event of kind T (events of other kinds are kept in `seen` and do not count; an event of
  // kind T passed over earlier counts first).
  template <class T>
  T expect() {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (auto* t = std::get_if<T>(&*it)) {
        T out = *t;
        pending_.erase(it);
        return out;
      }
    }
    for (;;) {
      auto e = events_.recv_for(std::chrono::seconds(5));
      if (!e) {
        ADD_FAILURE() << "no event of the expected kind";
        return T{};
      }
      if (auto* t = std::get_if<T>(&*e)) return *t;
      seen.push_back(*e);
      pending_.push_back(std::move(*e));
    }
  }
  // Every event left, until the stream ends.
  std::vector<cvn::transport::ConnectionEvent> rest();
  // Makes sure the session has made a full pass after everything the test did before, and that the
  // HID worker has written whatever the session queued in it: two key presses travel the whole way.
  void settle();
  size_t requests(uint8_t type);
  bool wait_requests(uint8_t type, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Drops the request sender and lets the session's waits run out until its thread ends.
  void stop();

  // Wakes the session's 50 ms wait so it looks at its requests.
  void poke();
  void drop_events() { events_.reset(); }
  // The session's event stream, for an owner that drains it itself.
  base::Receiver<cvn::transport::ConnectionEvent> take_events() { return std::move(events_); }
  // Ends the Bluetooth link as a keyboard going out of range does.
  void drop_link() {
    if (gatt_) gatt_->drop();
  }

  std::vector<cvn::transport::ConnectionEvent> seen;

 private:
  std::vector<cvn::transport::ConnectionEvent> pending_;
  std::unique_ptr<Testbed> tb_;  // the hidraw link only
  std::unique_ptr<HidrawKeyboard> kb_;
  std::unique_ptr<GattKeyboard> gatt_;
  base::ManualClock clock_;
  std::optional<cvn::transport::LiveSession> session_;
  std::optional<base::WorkerEnd> session_end_;
  base::Receiver<cvn::transport::ConnectionEvent> events_;
  std::shared_ptr<const dorn::core::HidWorkerEnd> hid_end_;
};

}  // namespace sim
