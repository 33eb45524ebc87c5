#pragma once
// A paired Wireless Pellion on BlueZ's stand-in, with the live-connection service.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "dorn/ble/uuids.h"
#include "sim/bluez_keyboard.h"

namespace dorn::ble {

using sim::LiveBoard;

// With the board's characteristics as given; `add_live_board(bluez)` is the sim's own.
inline LiveBoard add_live_board(sim::BluezMock& bluez, bool connected, sim::CharacteristicSpec to_keyboard = {},
                                sim::CharacteristicSpec to_host = {}) {
  return sim::add_live_board(bluez, {.connected = connected, .to_keyboard = to_keyboard, .to_host = to_host});
}

// Runs `body` on a thread of its own and moves the manual clock in `step`s while it waits on it,
// at most `steps` times, until it has returned.
template <class Body>
void run_on_clock(base::ManualClock& clock, std::chrono::nanoseconds step, int steps, Body body,
                  const std::function<void(int)>& at_step = {}) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  // Each wait is bounded; the attempts too, so a body that never sleeps cannot hold the test.
  for (int i = 0, attempts = 0; i < steps && !done && attempts < 2000; ++attempts) {
    if (!clock.wait_for_sleepers(1, std::chrono::milliseconds(10))) continue;
    if (at_step) at_step(i);
    clock.advance(step);
    ++i;
  }
  t.join();
}

}  // namespace dorn::ble
