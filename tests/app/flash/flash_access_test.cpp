// A HalfKay bootloader whose HID node the user may not open yet: udev applies the access rules a
// moment after the node appears. The cable flash waits for them as long as it would for a USB
// bootloader. Runs as an unprivileged user (root ignores file modes).
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/flash/flash.h"
#include "flash_fixture.h"
#include "sim/halfkay_bootloader.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(CableFlashAccess, HalfkayWaitsForTheAccessRules) {
  ASSERT_NE(::geteuid(), 0u) << "file modes mean nothing to root: run this test as another user";
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> readable_at;  // after the flash starts
    uint8_t port;
  };
  for (const Case& c : {Case{"readable after 1 s", 1000ms, 71}, Case{"never readable", std::nullopt, 72}}) {
    SCOPED_TRACE(c.name);
    sim::Testbed tb;
    sim::VirtualClock clock;
    sim::HalfkayRig rig(tb, sim::halfkay_usb(c.port, {c.port}), clock, sim::HalfkayKnobs{.node_refused = true});
    const auto start = clock.now();
    std::optional<base::SteadyTime> granted_at;
    clock.after_sleep([&](base::SteadyTime now) {
      if (c.readable_at && !granted_at && now - start >= *c.readable_at) {
        rig.grant_access();
        granted_at = now;
      }
    });
    const auto target = testing::bootloader("usb:hk", fmt::format("1-{}", c.port));
    const std::vector<uint8_t> data(300, 0x5A);
    auto flashed = cable_flash(target, *testing::hex_firmware(data), clock, nullptr);
    clock.after_sleep(nullptr);
    if (c.readable_at) {
      ASSERT_TRUE(flashed) << flashed.error().message;
      const auto flash = rig.model().flash();
      EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
    } else {
      ASSERT_FALSE(flashed);
      EXPECT_EQ(flashed.error().kind, FlashErrorKind::AccessDenied) << flashed.error().message;
      EXPECT_TRUE(flashed.error().message.starts_with("No permission to open the Norvik bootloader ("))
          << flashed.error().message;
      EXPECT_TRUE(flashed.error().message.ends_with("(errno 13)). The Norvik udev rules (/usr/lib/udev/rules.d/50-norvik.rules, "
                                                 "installed with the package) give access to the user at the seat "
                                                 "(uaccess), so a remote session has none."))
          << flashed.error().message;
      // The 500 ms settle, then refusals every 250 ms for 3 s.
      EXPECT_EQ(clock.now() - start, 3500ms);
    }
  }
}

}  // namespace
}  // namespace corvane
