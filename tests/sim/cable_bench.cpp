/*
 * Puts an Emberlok bridge model on the test bed and, when the model asks to reset itself, replaces
 * it on a background thread with a hidraw keyboard; mutex_ guards restarting_ and keyboard_, and
 * changed_ wakes wait_keyboard.
 */
#include "sim/cable_bench.h"

namespace sim {

CableBench::CableBench(Testbed& tb, UsbSpec bridge_usb) : tb_(tb) {
  node_ = std::make_unique<UsbfsNode>(tb_, bridge_usb, EmberlokBridge::descriptors(bridge_usb), model_);
  // The request is answered on the test bed's thread, which must not wait for the unplug.
  model_.on_reset_self([this] {
    std::lock_guard lock(mutex_);
    // The thread stays joinable until the destructor joins it, so only the first reset request
    // ever restarts.
    if (!restarting_.joinable()) restarting_ = std::thread([this] { restart(); });
  });
}

CableBench::~CableBench() {
  // Cleared first so no new restart can begin while the destructor waits.
  model_.on_reset_self(nullptr);
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    t = std::move(restarting_);
  }
  if (t.joinable()) t.join();
}

void CableBench::restart() {
  const UsbSpec bridge_usb = node_->usb();
  node_->unplug();
  UsbSpec usb;
  usb.bus = bridge_usb.bus;
  // Same bus and ports, device number one higher: 5 becomes 6, and 255 wraps to 0.
  usb.devnum = static_cast<uint8_t>(bridge_usb.devnum + 1);
  usb.ports = bridge_usb.ports;
  // Built before locking so waiters are not blocked during construction.
  auto keyboard = std::make_unique<HidrawKeyboard>(tb_, wireless_pellion(), usb);
  std::lock_guard lock(mutex_);
  keyboard_ = std::move(keyboard);
  changed_.notify_all();
}

HidrawKeyboard* CableBench::wait_keyboard(std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, real_timeout, [&] { return keyboard_ != nullptr; });
  return keyboard_.get();
}

}  // namespace sim
