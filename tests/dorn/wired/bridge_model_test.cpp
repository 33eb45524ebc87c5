// The Emberlok bridge model's update session, as the host sees it through the real libusb: the
// session states STATUS reports, the halves it holds, and the bridge leaving the bus on its own
// restart.
#include <gtest/gtest.h>

#include "bridge_rig.h"
#include "dorn/core/listing.h"
#include "dorn/core/usb_find.h"
#include "sim/cable_bench.h"

namespace {

using namespace std::chrono_literals;
using dorn::wired::Bridge;
using Kind = dorn::wired::SessionState::Kind;
using HalfKind = dorn::wired::HalfState::Kind;

// BEGIN: Pending for the scripted reads, then Active with both halves in MCUboot; a second BEGIN
// stalls while the session is open; END closes it; a Fault carries its code.
TEST(EmberlokBridgeModel, SessionStates) {
  wired_test::BridgeRig rig;
  rig.model.begin_outcomes({{2}, {0, sim::kSessionFault, 4}});
  Bridge bridge = rig.open();
  ASSERT_TRUE(bridge.read_status()->state.is(Kind::Idle));
  ASSERT_TRUE(bridge.control_out(0x80, 3));
  EXPECT_TRUE(bridge.read_status()->state.is(Kind::Pending));
  EXPECT_TRUE(bridge.read_status()->state.is(Kind::Pending));
  const auto open = bridge.read_status();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->state.is(Kind::Active));
  EXPECT_TRUE(open->left_state.is(HalfKind::McuBoot));
  EXPECT_TRUE(open->right_state.is(HalfKind::McuBoot));
  EXPECT_EQ(bridge.control_out(0x80, 3).error().text(), "the bootloader refused vendor request 0x80: it stalled");
  ASSERT_TRUE(bridge.control_out(0x82, 0));
  EXPECT_TRUE(bridge.read_status()->state.is(Kind::Idle));
  ASSERT_TRUE(bridge.control_out(0x80, 3));
  const auto fault = bridge.read_status();
  EXPECT_TRUE(fault->state.is(Kind::Fault));
  EXPECT_EQ(fault->error, 4);
}

// The bridge restarting itself leaves the bus, and the keyboard comes back in its application.
TEST(EmberlokBridgeModel, ResetSelfBringsTheKeyboardBack) {
  sim::Testbed tb;
  sim::CableBench bench(tb);
  wired_test::JumpClock clock;
  {
    auto bridge = Bridge::open(clock);
    ASSERT_TRUE(bridge) << bridge.error().debug();
    (void)bridge->control_out(0x85, 0);  // the bridge may be gone before it answers
  }
  ASSERT_NE(bench.wait_keyboard(10s), nullptr);
  const auto bridges = dorn::core::find_usb_devices(0x2E8B, 0x0792);
  ASSERT_TRUE(bridges);
  EXPECT_TRUE(bridges->empty());
  const auto listed = dorn::core::list_keyboards();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().pid, 0x1978);
  EXPECT_EQ(listed->front().model, 4);
}

// The device release comes with each device found, for a bridge that does not say its version.
TEST(FindUsbDevices, CarriesTheRelease) {
  sim::Testbed tb;
  sim::UsbSpec spec = sim::EmberlokBridge::spec();
  spec.release = 0x0142;
  sim::CableBench bench(tb, spec);
  const auto found = dorn::core::find_usb_devices(0x2E8B, 0x0792);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().release, 0x0142);
}

}  // namespace
