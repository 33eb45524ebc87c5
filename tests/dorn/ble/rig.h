#pragma once
// A paired Wireless Pellion on BlueZ's stand-in, with the live-connection service.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "dorn/ble/uuids.h"
#include "sim/bluez_mock.h"

namespace dorn::ble {

struct LiveBoard {
  std::string adapter;
  std::string device;
  std::string service;
  std::string to_keyboard;  // 0302, written
  std::string to_host;      // 0303, notified
};

inline LiveBoard add_live_board(sim::BluezMock& bluez, bool connected = true, sim::CharacteristicSpec to_keyboard = {},
                                sim::CharacteristicSpec to_host = {}) {
  LiveBoard b;
  b.adapter = bluez.add_adapter();
  b.device = bluez.add_device(
      b.adapter, "E4:1A:2C:3D:4E:5F",
      sim::device_props("E4:1A:2C:3D:4E:5F", "Pellion L",
                        {{"UUIDs", sdbus::Variant(std::vector<std::string>{uuid_text(kBoardService)})},
                         {"Connected", sdbus::Variant(connected)},
                         {"ServicesResolved", sdbus::Variant(connected)}}));
  b.service = bluez.add_service(b.device, 0x10, kLiveService);
  to_keyboard.uuid = kLiveHostToKeyboard;
  to_host.uuid = kLiveKeyboardToHost;
  b.to_keyboard = bluez.add_characteristic(b.service, 0x11, to_keyboard);
  b.to_host = bluez.add_characteristic(b.service, 0x14, to_host);
  return b;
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
