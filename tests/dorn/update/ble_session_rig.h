#pragma once
// A Wireless Pellion on BlueZ's stand-in for the update over Bluetooth: one board model holding both
// halves behind their two SMP routes, the run's options on a clock whose sleeps pass at once, and
// the events the run reports.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "dorn/update/ble_link.h"
#include "dorn/update/mcuboot.h"
#include "sim/bluez_smp_board.h"
#include "sim/log_capture.h"
#include "sim/mcuboot_image.h"
#include "sim/virtual_clock.h"

namespace ble_session_test {

using Bytes = std::vector<uint8_t>;
using dorn::update::Half;
using dorn::update::UpdateEvent;
namespace ev = dorn::update::update_event;

// A small MCUboot image of `major`.`minor`.0 with its SHA-256 entry; `fill` tells images apart.
inline Bytes mcuboot_image(uint8_t major, uint8_t minor, uint8_t fill) {
  return sim::mcuboot_image({major, minor, 0}, 0, fill, 200);
}

inline Bytes hash_of(const Bytes& image) { return dorn::update::image_hash(image).value_or(Bytes{}); }
inline Bytes sha_of(const Bytes& image) {
  const auto d = base::sha256(image);
  return Bytes(d.begin(), d.end());
}

struct BleSessionRig {
  sim::BluezMock bluez;
  sim::BluezUpdateBoard keyboard{bluez};
  sim::SmpBoard& board = keyboard.board;
  sim::VirtualClock clock;
  dorn::update::UpdateOptions options = [this] {
    dorn::update::UpdateOptions o;
    o.clock = &clock;
    return o;
  }();
  std::vector<UpdateEvent> events;
  std::function<void(const UpdateEvent&)> on_event;  // after each event is kept, on the run's thread
  dorn::update::ProgressReporter reporter{[this](const UpdateEvent& e) {
    events.push_back(e);
    if (on_event) on_event(e);
  }};
  dorn::update::BleRunContext run{options, reporter};

  BleSessionRig() {
    board.set_clock(&clock);
    sim::LogCapture::get().clear();
  }

  sim::SmpSide& side(Half half) { return half == Half::Left ? static_cast<sim::SmpSide&>(board) : board.right(); }

  // The SMP requests a half took, as (group, id) pairs.
  std::vector<std::pair<int, int>> commands(Half half) {
    std::vector<std::pair<int, int>> out;
    for (const auto& r : side(half).requests()) out.emplace_back(r["group"].get<int>(), r["id"].get<int>());
    return out;
  }
};

}  // namespace ble_session_test
