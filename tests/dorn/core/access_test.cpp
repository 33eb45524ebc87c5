// A bootloader whose device node the user may not open yet: udev applies the access rules a moment
// after the node appears. Runs as an unprivileged user (root ignores file modes).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "dorn/core/flash/dfu.h"
#include "dorn/core/flash/open.h"
#include "fixtures.h"
#include "sim/dfuse_bootloader.h"
#include "sim/virtual_clock.h"

namespace dorn::core {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;

// The node's file on disk is the umockdev directory from UMOCKDEV_DIR followed by the devnode.
// Without the variable it is the devnode path alone.
std::string node_file(const sim::UsbfsNode& node) {
  const char* dir = std::getenv("UMOCKDEV_DIR");
  return std::string(dir ? dir : "") + node.devnode();
}

TEST(OpenBootloader, WaitsForTheAccessRules) {
  // chmod 0 only stops an unprivileged user, so the test refuses to run as root rather than pass
  // for the wrong reason.
  ASSERT_NE(::geteuid(), 0u) << "file modes mean nothing to root: run this test as another user";
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> readable_at;
  };
  for (const Case& c : {Case{"readable after 1 s", 1000ms}, Case{"never readable", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    sim::Testbed tb;
    sim::VirtualClock clock;
    sim::DfuseRig rig(tb, sim::dfuse_usb(sim::kStm32Dfu), clock);
    const std::string file = node_file(rig.node());
    // With mode 0, every open of the node fails with permission denied until the hook restores
    // 0666.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0) << file;
    int attempts = 0;
    const auto start = clock.now();
    // The hook runs after each sleep open_bootloader takes on the virtual clock. It counts the
    // retries and, in the readable case, opens up the file once 1 s of virtual time has passed.
    clock.after_sleep([&](base::SteadyTime now) {
      ++attempts;
      if (c.readable_at && now - start >= *c.readable_at) ::chmod(file.c_str(), 0666);
    });

    auto dev = open_bootloader(rig.node().usb().bus, rig.node().usb().devnum, clock);
    // Removes the hook so the sleeps of the later flash neither count as attempts nor chmod the
    // file.
    clock.after_sleep(nullptr);
    if (c.readable_at) {
      ASSERT_TRUE(dev) << dev.error().text();
      // The sleeps end at 250, 500, 750 and 1000 ms. At 1000 ms the file becomes readable, so the
      // next open succeeds after 4 attempts.
      EXPECT_EQ(attempts, 4);  // every 250 ms up to 1 s
      const Bytes image = fixtures::random_bytes(0x900, 1);
      auto flashed = flash_dfu(*dev, image, 0x08000000, nullptr);
      ASSERT_TRUE(flashed) << flashed.error().text();
      EXPECT_TRUE(std::equal(image.begin(), image.end(), rig.model().flash().begin()));
    } else {
      ASSERT_FALSE(dev);
      ASSERT_TRUE(dev.error().is<TransportError::AccessDenied>()) << dev.error().debug();
      // 12 sleeps of 250 ms make up the 3 s limit, after which the permission error is returned as
      // AccessDenied.
      EXPECT_EQ(attempts, 12);  // every 250 ms for 3 s
      EXPECT_EQ(dev.error().text(),
                "No permission to open the Norvik bootloader (Access denied (insufficient permissions) (errno 13))."
                " The Norvik udev rules (/usr/lib/udev/rules.d/50-norvik.rules, installed with the package) give access to"
                " the user at the seat (uaccess), so a remote session has none.");
    }
  }
}

// A device number one past the rig's has no device behind it. That failure is returned at once as
// a Disconnected USB error, and the unmoved clock shows no retry sleep was taken.
TEST(OpenBootloader, OtherFailuresAreNotRetried) {
  sim::Testbed tb;
  sim::VirtualClock clock;
  sim::DfuseRig rig(tb, sim::dfuse_usb(sim::kStm32Dfu), clock);
  const auto start = clock.now();
  auto dev = open_bootloader(rig.node().usb().bus, rig.node().usb().devnum + 1, clock);
  ASSERT_FALSE(dev);
  ASSERT_TRUE(dev.error().is<TransportError::Usb>()) << dev.error().debug();
  EXPECT_EQ(dev.error().get<TransportError::Usb>()->error.kind, UsbError::Kind::Disconnected);
  EXPECT_EQ(clock.now(), start);
}

}  // namespace
}  // namespace dorn::core
