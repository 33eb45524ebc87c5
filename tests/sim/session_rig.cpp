/*
 * Builds a live session over either a hidraw test bed or a Bluetooth HID worker, and every wait of
 * the session runs on the rig's manual clock. The constructor fills the event stream and the two
 * end handles that the destructor waits on. stop drops the request sender and advances the clock
 * until the worker reports finished. expect, settle and rest read events from the one stream that
 * the session produced.
 */
#include "sim/session_rig.h"

#include <algorithm>
#include <thread>

namespace sim {

using namespace std::chrono_literals;
namespace transport = cvn::transport;

SessionRig::SessionRig(KeyboardSpec spec, dorn::core::KeyboardModel model, std::function<void(Keyboard&)> setup, Link link) {
  // The hidraw device; the Bluetooth branch replaces it with a ble id and transport.
  transport::DeviceInfo device{.id = "usb:0", .model = model, .friendly_name = spec.name, .vid = 0x2E8B, .pid = spec.pid};
  auto hid = [&] {
    if (link == Link::Hidraw) {
      tb_ = std::make_unique<Testbed>();
      kb_ = std::make_unique<HidrawKeyboard>(*tb_, spec, UsbSpec{});
      // setup runs before open_hid, so the host meets the model already configured.
      if (setup) setup(kb_->keyboard());
      return dorn::core::open_hid(0x2E8B, spec.pid, kb_->usb().sysname());
    }
    gatt_ = std::make_unique<GattKeyboard>(spec);
    if (setup) setup(gatt_->keyboard());
    device = {.id = "ble:0", .model = model, .friendly_name = spec.name, .transport = transport::Transport::Ble};
    return dorn::core::spawn_hid_worker(gatt_->link());
  }();
  EXPECT_TRUE(hid) << hid.error().text();
  // On failure the rig is left without a session or end handles, so the destructor waits on
  // nothing.
  if (!hid) return;
  hid_end_ = hid->end();
  auto s = transport::start_session(device, transport::profile_for_model(model), std::move(*hid), clock_);
  EXPECT_TRUE(s);
  if (!s) return;
  session_.emplace(std::move(*s));
  session_end_ = session_->worker().end();
  events_ = session_->take_events();
}

SessionRig::~SessionRig() {
  stop();
  // A session handed on is dropped by its owner without a join (a dropped worker is let go), yet its
  // thread still waits on clock_ while it leaves: the clock must outlive it. Its waits are let run
  // out meanwhile.
  if (session_end_) {
    bool ended = false;
    // At most 5000 rounds of a 1 ms real wait, each followed by 50 ms of manual time: 250 s of
    // session time in all.
    for (int i = 0; i < 5000 && !(ended = session_end_->wait(1ms)); ++i) clock_.advance(50ms);
    EXPECT_TRUE(ended) << "the session's thread outlived its rig: its owner still holds the session";
  }
  if (hid_end_) {
    EXPECT_TRUE(hid_end_->wait(5s));
  }
}

transport::LiveSession SessionRig::take_session() {
  // Resetting session_ makes stop() return at once, while session_end_ stays set so the destructor
  // still waits for the handed-on thread.
  transport::LiveSession s = std::move(*session_);
  session_.reset();
  return s;
}

std::vector<transport::ConnectionEvent> SessionRig::rest() {
  std::vector<transport::ConnectionEvent> out;
  for (;;) {
    // A 5 s silence gives Timeout, which fails the check below and still ends the list.
    auto e = events_.recv_for(5s);
    if (!e) {
      EXPECT_EQ(e.error(), base::RecvError::Disconnected);
      return out;
    }
    out.push_back(std::move(*e));
  }
}

void SessionRig::settle() {
  for (int i = 0; i < 3; ++i) {
    // Each press must come back as a key-down of key 0 before the next is sent.
    kb().press(0, 1);
    EXPECT_EQ(expect<transport::event::Key>(), (transport::event::Key{0, true}));
  }
}

size_t SessionRig::requests(uint8_t type) { return kb().count_received(type); }

bool SessionRig::wait_requests(uint8_t type, size_t n, std::chrono::milliseconds timeout) {
  return kb().wait_received(
      [&](const std::vector<Bytes>& r) {
        // Counts received commands whose first byte is the request type.
        return static_cast<size_t>(std::ranges::count_if(r, [&](const Bytes& b) { return b[0] == type; })) >= n;
      },
      timeout);
}

void SessionRig::stop() {
  if (!session_) return;
  session_->requests().reset();
  // Up to 2000 steps of 50 ms manual time and 1 ms real sleep: about 2 s real, 100 s of session
  // time.
  for (int i = 0; i < 2000 && !session_->worker_finished(); ++i) {
    clock_.advance(50ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(session_->worker_finished());
  if (session_->worker().joinable()) session_->worker().join();
}

void SessionRig::poke() { clock_.advance(50ms); }

}  // namespace sim
