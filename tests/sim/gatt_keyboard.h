#pragma once
// The keyboard model behind a Bluetooth live link: the host's writes arrive without their trailing
// zero bytes and the keyboard's reports come back as notifications.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "dorn/core/gatt_link.h"
#include "sim/keyboard.h"

namespace sim {

class GattKeyboard {
 public:
  explicit GattKeyboard(KeyboardSpec spec);
  Keyboard& keyboard() { return state_->keyboard; }
  // What the host wrote, byte for byte, before zero filling.
  std::vector<Bytes> raw_writes() const;
  // The link pair to hand to the host (one per connection); its `recv` ends with an error after `drop`.
  dorn::core::LiveLink link();
  void drop();
  // The link's next `recv` throws, as a backend that fails inside the worker thread: the worker ends
  // without sending LinkClosed.
  void fail();

 public:
  struct State {
    explicit State(KeyboardSpec s) : keyboard(std::move(s)) {}
    Keyboard keyboard;
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::vector<Bytes> writes;
    bool dropped = false;
    bool failed = false;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sim
