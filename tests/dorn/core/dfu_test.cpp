// The DfuSe flash through the real libusb against the bootloader model: what reaches the flash, the
// request sequence and progress, the device's faults, and dfu-util as an independent host on the
// same model.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "dorn/core/device_table.h"
#include "dorn/core/flash/dfu.h"
#include "fixtures.h"
#include "sim/dfuse_bootloader.h"
#include "sim/log_capture.h"
#include "sim/virtual_clock.h"

namespace dorn::core {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;
using sim::DfuseKnobs;

constexpr uint8_t kDnload = 1, kGetStatus = 3;

struct Outcome {
  std::expected<void, TransportError> result;
  std::vector<FlashProgress> progress;
};

// A bootloader on the test bed and a host that flashes it, both on one virtual clock.
struct DfuBench {
  sim::Testbed tb;
  sim::VirtualClock clock;
  sim::DfuseRig rig;

  explicit DfuBench(DfuseKnobs knobs = {}, const sim::DfuseSpec& spec = sim::kStm32Dfu)
      : rig(tb, sim::dfuse_usb(spec), clock, knobs, spec.protected_pages) {}

  Outcome flash(const Bytes& image, uint32_t base) {
    auto dev = UsbHandle::open(rig.node().usb().bus, rig.node().usb().devnum, clock);
    if (!dev) return {std::unexpected(TransportError::Usb{dev.error()}), {}};
    Outcome out{{}, {}};
    out.result = flash_dfu(*dev, image, base, [&](const FlashProgress& p) { out.progress.push_back(p); });
    rig.settle();
    return out;
  }

  // Addresses of the erase commands and of the data blocks, in order.
  std::pair<std::vector<uint32_t>, std::vector<uint32_t>> erases_and_writes() {
    std::vector<uint32_t> erases, writes;
    uint32_t pointer = 0;
    for (const auto& r : rig.model().requests()) {
      if (r.bRequest != kDnload || r.data.empty()) continue;
      const auto le32 = [&] { return r.data[1] | r.data[2] << 8 | r.data[3] << 16 | uint32_t(r.data[4]) << 24; };
      if (r.wValue == 0 && r.data[0] == 0x41) erases.push_back(le32());
      if (r.wValue == 0 && r.data[0] == 0x21) pointer = le32();
      if (r.wValue == 2) writes.push_back(pointer);
    }
    return {erases, writes};
  }
};

Bytes flash_with(uint32_t address, const Bytes& image) {
  Bytes flash(sim::kFlashSize, 0xFF);
  std::copy(image.begin(), image.end(), flash.begin() + (address - sim::kFlashStart));
  return flash;
}

TEST(FlashDfu, WritesAt0x2000ImageAsTheProtocolSays) {
  DfuBench bench;
  const Bytes image = fixtures::random_bytes(0x2000, 7);
  auto out = bench.flash(image, 0x08000000);
  ASSERT_TRUE(out.result) << out.result.error().text();

  auto [erases, writes] = bench.erases_and_writes();
  EXPECT_EQ(erases, (std::vector<uint32_t>{0x08000000, 0x08000800, 0x08001000, 0x08001800, 0x08002000}));
  EXPECT_EQ(writes, (std::vector<uint32_t>{0x08000000, 0x08000800, 0x08001000, 0x08001800}));
  const std::vector<FlashProgress> expected{
      {FlashPhase::Erasing, 0x800, 0x4800},  {FlashPhase::Erasing, 0x1000, 0x4800}, {FlashPhase::Erasing, 0x1800, 0x4800},
      {FlashPhase::Erasing, 0x2000, 0x4800}, {FlashPhase::Erasing, 0x2800, 0x4800}, {FlashPhase::Writing, 0x3000, 0x4800},
      {FlashPhase::Writing, 0x3800, 0x4800}, {FlashPhase::Writing, 0x4000, 0x4800}, {FlashPhase::Writing, 0x4800, 0x4800},
      {FlashPhase::Resetting, 0, 0},         {FlashPhase::Complete, 0, 0}};
  EXPECT_EQ(out.progress, expected);
  EXPECT_TRUE(bench.rig.model().flash() == flash_with(0x08000000, image));
  EXPECT_EQ(bench.rig.model().left_to(), 0x08000000u);
}

// Each bootloader of the table, with the application at the base its row gives; the loader's own
// pages are never touched.
TEST(FlashDfu, EachBootloaderAtItsBase) {
  struct Case {
    std::string name;
    sim::DfuseSpec spec;
    uint32_t base;
  };
  const Case cases[] = {
      {"STM32 system bootloader", sim::kStm32Dfu, 0x08000000},
      {"Emberlok on STM32", sim::kEmberlokStm32, 0x08002000},
      {"Emberlok on GD32", sim::kEmberlokGd32, 0x08002000},
      {"Emberlok of the wireless model", sim::kEmberlokWireless, 0x08004000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* row = find_bootloader(c.spec.vid, c.spec.pid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->flash_base, c.base);
    DfuBench bench({}, c.spec);
    const Bytes loader(c.spec.protected_pages * sim::kPageSize, 0x5A);
    bench.rig.model().set_flash(sim::kFlashStart, loader);
    const Bytes image = fixtures::random_bytes(0x1234, 11);
    auto out = bench.flash(image, row->flash_base);
    ASSERT_TRUE(out.result) << out.result.error().text();
    Bytes expected = flash_with(c.base, image);
    std::copy(loader.begin(), loader.end(), expected.begin());
    EXPECT_TRUE(bench.rig.model().flash() == expected);
    EXPECT_EQ(bench.rig.model().left_to(), c.base);
  }
}

TEST(FlashDfu, SizeRuleAndEmptyImage) {
  {
    SCOPED_TRACE("one byte too many is refused before anything is sent");
    DfuBench bench;
    auto out = bench.flash(Bytes(0x3D801), 0x08002000);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), "Invalid firmware: firmware too large: 251905 bytes exceeds flash capacity");
    EXPECT_TRUE(bench.rig.model().requests().empty());
  }
  {
    SCOPED_TRACE("ending one page below the end of the flash fits");
    DfuBench bench({}, sim::kEmberlokStm32);
    const Bytes image = fixtures::random_bytes(0x3D800, 5);
    auto out = bench.flash(image, 0x08002000);
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_TRUE(bench.rig.model().flash() == flash_with(0x08002000, image));
  }
  {
    SCOPED_TRACE("an empty image erases one page and still restarts");
    DfuBench bench;
    bench.rig.model().set_flash(sim::kFlashStart, Bytes(0x1000, 0));
    auto out = bench.flash({}, 0x08000000);
    ASSERT_TRUE(out.result) << out.result.error().text();
    auto [erases, writes] = bench.erases_and_writes();
    EXPECT_EQ(erases, std::vector<uint32_t>{0x08000000});
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(bench.rig.model().left_to(), 0x08000000u);
    Bytes expected(sim::kFlashSize, 0xFF);
    std::fill_n(expected.begin() + 0x800, 0x800, 0);
    EXPECT_TRUE(bench.rig.model().flash() == expected);
  }
}

TEST(FlashDfu, ClearsAnErrorLeftFromBefore) {
  auto& log = sim::LogCapture::get();
  log.clear();
  DfuBench bench({.start_in_error = true});
  const Bytes image = fixtures::random_bytes(100, 1);
  auto out = bench.flash(image, 0x08000000);
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_TRUE(bench.rig.model().flash() == flash_with(0x08000000, image));
  EXPECT_EQ(log.count_line("4 dorn_core::flash::dfu DFU: clearing error status"), 1u);
  EXPECT_EQ(log.count_line("3 dorn_core::flash::dfu DFU: writing 100 bytes of firmware"), 1u);
  EXPECT_EQ(log.count_line("4 dorn_core::flash::dfu DFU: erasing sector at 0x08000800"), 1u);
}

// The status is asked again only once the device's bwPollTimeout, at least 100 ms, has passed on the
// clock the device reads.
TEST(FlashDfu, PollsAfterThePollTimeout) {
  for (const auto& [poll, expected] : {std::pair{30u, 100ms}, std::pair{250u, 250ms}}) {
    SCOPED_TRACE(poll);
    DfuBench bench({.poll_timeout_ms = poll, .busy_after_erase = 2});
    auto out = bench.flash(fixtures::random_bytes(0x1000, 2), 0x08000000);
    ASSERT_TRUE(out.result) << out.result.error().text();
    const auto requests = bench.rig.model().requests();
    size_t polls = 0;
    for (size_t i = 1; i < requests.size(); ++i) {
      if (requests[i].bRequest != kGetStatus || requests[i - 1].bRequest != kGetStatus) continue;
      EXPECT_EQ(requests[i].at - requests[i - 1].at, expected) << i;
      ++polls;
    }
    // Every erase answers busy three times, every block once; the leave is answered at once.
    EXPECT_EQ(polls, 3 * 3 + 2 + 3);
  }
}

// The device's faults: each ends the flash with its error, and never waits for ever.
TEST(FlashDfu, Faults) {
  struct Case {
    std::string name;
    DfuseKnobs knobs;
    std::string error;
    uint32_t base = 0x08000000;
    sim::DfuseSpec spec = sim::kStm32Dfu;
  };
  const Case cases[] = {
      {"an erase fails", {.fail_erase = 0x08000800, .fail_status = sim::kErrErase},
       "DFU error: the device reported errERASE at 0x08000800"},
      {"a block fails", {.fail_write = 0x08001000, .fail_status = sim::kErrProg},
       "DFU error: the device reported errPROG at 0x08001000"},
      {"the second block is refused", {.refuse_write = 2}, "DFU error: the device reported errWRITE at 0x08000800"},
      {"the loader's pages are protected", {}, "DFU error: the device reported errTARGET at 0x08000000",
       0x08000000, sim::kEmberlokStm32},
      {"busy for ever", {.stuck_busy = true}, "DFU error: the device stayed busy at 0x08000000"},
      {"busy for ever, 4.7 hours a poll", {.poll_timeout_ms = 0xFFFFFF, .stuck_busy = true},
       "DFU error: the device stayed busy at 0x08000000"},
      {"short GETSTATUS", {.short_status = true}, "DFU error: GETSTATUS returned fewer than 6 bytes"},
      {"dfuERROR that CLRSTATUS does not clear", {.start_in_error = true, .sticky_error = true},
       "DFU error: failed to clear error status"},
      {"never leaves", {.no_manifest = true}, "DFU error: the device did not leave DFU mode"},
      {"the leave fails", {.fail_leave = true}, "DFU error: the device reported errFIRMWARE at 0x08000000"},
      {"a stalled request", {.stall_request = 6}, "USB transfer error: endpoint stalled"},
      {"unplugged part-way", {.unplug_at_request = 9}, "USB transfer error: device disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DfuBench bench(c.knobs, c.spec);
    const auto start = bench.clock.now();
    auto out = bench.flash(fixtures::random_bytes(0x1800, 3), c.base);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), c.error);
    // No step is waited on longer than the 10 s poll limit: the whole run (steps of 100 ms, the
    // second before the leave) stays far below a device's 24-bit poll time-out.
    EXPECT_LE(bench.clock.now() - start, 15s);
  }
}

// Silence: the request that goes unanswered fails when the clock passes its 5 s time-out.
TEST(FlashDfu, SilentDeviceFailsAtTheTransferTimeOut) {
  DfuBench bench({.silent_request = 7});
  std::optional<Outcome> out;
  std::thread host([&] { out = bench.flash(fixtures::random_bytes(0x1000, 4), 0x08000000); });
  ASSERT_TRUE(bench.rig.model().wait_until_silent(10s));
  ASSERT_TRUE(bench.clock.wait_for_waiters(1, 10s));
  bench.clock.advance(5s);
  host.join();
  ASSERT_TRUE(out && !out->result);
  EXPECT_EQ(out->result.error().text(), "USB transfer error: transfer was cancelled");
}

TEST(FlashDfu, DeviceGoneWhileLeavingIsSuccess) {
  DfuBench bench({.vanish_after_leave = true});
  auto out = bench.flash(fixtures::random_bytes(0x900, 9), 0x08000000);
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.progress.back(), (FlashProgress{FlashPhase::Complete, 0, 0}));
}

// dfu-util, a host we did not write, leaves the same flash on the same model as flash_dfu does (the
// model starts erased: flash_dfu also erases the page after the image). dfu-util waits in real
// time, so its model reads the real clock.
TEST(FlashDfu, SameFlashAsDfuUtil) {
  struct Case {
    std::string name;
    sim::DfuseSpec spec;
    uint32_t base;
    size_t size;
  };
  const Case cases[] = {
      {"STM32 system bootloader", sim::kStm32Dfu, 0x08000000, 0x2345},
      {"Emberlok of the wireless model", sim::kEmberlokWireless, 0x08004000, 0x1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    const Bytes image = fixtures::random_bytes(c.size, 21);
    fixtures::write_file(dir / "app.bin", fixtures::with_dfu_suffix(dir, image, c.spec.vid, c.spec.pid));

    // One test bed at a time: the preload serves the newest.
    Bytes ours;
    {
      DfuBench bench({}, c.spec);
      auto out = bench.flash(image, c.base);
      ASSERT_TRUE(out.result) << out.result.error().text();
      ours = bench.rig.model().flash();
    }
    sim::Testbed tb;
    sim::DfuseRig theirs(tb, sim::dfuse_usb(c.spec), base::real_clock(), {}, c.spec.protected_pages);
    // dfu-util's listener closes as it exits: its leave's removal is sent only once it is gone.
    theirs.hold_cable();
    fixtures::run(fmt::format("dfu-util -d {:04x}:{:04x} -a 0 -s {:#010x}:leave -D {}", c.spec.vid, c.spec.pid, c.base,
                              dir / "app.bin"));
    EXPECT_TRUE(theirs.model().flash() == ours);
    EXPECT_TRUE(ours == flash_with(c.base, image));
    EXPECT_EQ(theirs.model().left_to(), c.base);
  }
}

}  // namespace
}  // namespace dorn::core
