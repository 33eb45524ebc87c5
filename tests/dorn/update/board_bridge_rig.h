#pragma once
// The Emberlok bridge model with an SMP board behind each half, opened through the real libusb as a
// cable run's handle. The clock jumps over waits nothing ends (bridge_rig.h), so a lost reply's
// time-out and a half's restart wait cost milliseconds.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_rig.h"
#include "cable_rig.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/records.h"
#include "dorn/update/wired_session.h"
#include "sim/mcuboot_image.h"
#include "sim/smp_board.h"

namespace board_bridge_test {

using Bytes = std::vector<uint8_t>;
using dorn::update::Half;

using sim::mcuboot_image;

inline Bytes hash_of(const Bytes& image) { return dorn::update::image_hash(image).value_or(Bytes{}); }

struct BoardBridgeRig {
  sim::SmpBoard left{"left"}, right{"right"};  // outlive the bridge model that calls them
  wired_test::BridgeRig rig;
  sim::EmberlokBridge& model = rig.model;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<dorn::update::UpdateEvent> events;
  dorn::update::ProgressReporter reporter{[this](const dorn::update::UpdateEvent& e) { events.push_back(e); }};

  BoardBridgeRig() {
    {
      auto lock = model.lock();
      model.half(1).board = &left;
      model.half(2).board = &right;
    }
    sim::LogCapture::get().clear();
  }

  sim::SmpBoard& board(Half half) { return half == Half::Left ? left : right; }
  dorn::update::EmberlokHandle open() { return dorn::update::EmberlokHandle(rig.open(), cancel); }
};

// Whether the slot of the board's listing numbered `slot` is marked for test (and not for good).
inline bool marked_for_test(sim::SmpBoard& board, size_t slot) {
  const auto state = board.state();
  const auto& s = state["slots"][slot];
  return !s.is_null() && s["pending"] == true && s["permanent"] == false;
}

}  // namespace board_bridge_test
