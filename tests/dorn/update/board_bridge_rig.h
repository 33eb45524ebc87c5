#pragma once
// The Emberlok bridge model with an SMP board behind each half, opened through the real libusb as a
// cable run's handle. The clock jumps over waits nothing ends (bridge_rig.h), so a lost reply's
// time-out and a half's restart wait cost milliseconds.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "bridge_rig.h"
#include "cable_rig.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/records.h"
#include "dorn/update/wired_session.h"
#include "sim/smp_board.h"

namespace board_bridge_test {

using Bytes = std::vector<uint8_t>;
using dorn::update::Half;

// A small MCUboot image of `version` (major, minor, revision, build) with its SHA-256 entry; `fill`
// tells images of one version apart.
inline Bytes mcuboot_image(std::array<uint8_t, 3> version, uint32_t build = 0, uint8_t fill = 0x5A) {
  auto le16 = [](Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto le32 = [&](Bytes& b, uint32_t v) { le16(b, uint16_t(v)), le16(b, uint16_t(v >> 16)); };
  constexpr uint32_t kBody = 96;
  Bytes img;
  le32(img, dorn::update::kImageMagic), le32(img, 0), le16(img, 32), le16(img, 0), le32(img, kBody), le32(img, 0);
  img.insert(img.end(), {version[0], version[1], version[2], 0});
  le32(img, build);
  img.resize(32, 0);
  for (uint32_t i = 0; i < kBody; ++i) img.push_back(uint8_t(fill + i * 7));
  const auto digest = base::sha256(img);
  le16(img, 0x6907), le16(img, 4 + 4 + 32), le16(img, 0x10), le16(img, 32);
  img.insert(img.end(), digest.begin(), digest.end());
  return img;
}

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
