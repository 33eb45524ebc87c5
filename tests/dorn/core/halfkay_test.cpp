// The HalfKay flash through the real hidapi against the bootloader model: the blocks and their
// timing, retries, the image rule and the choice of device by location; the model holding a busy
// device's transfers, and teensy_loader_cli as an independent host on the same model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "dorn/core/firmware/image.h"
#include "dorn/core/flash/halfkay.h"
#include "dorn/core/usb_handle.h"
#include "fixtures.h"
#include "sim/child.h"
#include "sim/halfkay_bootloader.h"
#include "sim/log_capture.h"
#include "sim/virtual_clock.h"

namespace dorn::core {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;

struct HalfkayOutcome {
  std::expected<void, TransportError> result;
  std::vector<FlashProgress> progress;
};

HalfkayOutcome flash(const Bytes& image, const std::optional<std::string>& location, base::Clock& clock) {
  HalfkayOutcome out{{}, {}};
  const auto ids = sim::halfkay_usb();  // the model's ids
  out.result = flash_halfkay(image, ids.vid, ids.pid, location, [&](const FlashProgress& p) { out.progress.push_back(p); }, clock);
  return out;
}

// The model's flash after writing `image`: the application area erased and written, the loader kept.
Bytes expected_flash(const sim::HalfkayBootloader& model, const Bytes& image) {
  Bytes f = model.flash();
  std::fill_n(f.begin(), sim::kHalfkayLoaderStart, 0xFF);
  std::copy_n(image.begin(), std::min(image.size(), sim::kHalfkayLoaderStart), f.begin());
  return f;
}

struct HalfkayBench {
  sim::Testbed tb;
  sim::VirtualClock clock;
  sim::HalfkayRig rig;
  explicit HalfkayBench(sim::HalfkayKnobs knobs = {}) : rig(tb, sim::halfkay_usb(), clock, std::move(knobs)) {}
  std::string location() const { return rig.usb().sysname(); }
};

TEST(FlashHalfkay, WritesEveryBlockThenRestarts) {
  HalfkayBench bench;
  bench.rig.model().set_flash(Bytes(sim::kHalfkayLoaderStart, 0x00));  // an older application
  const Bytes image = fixtures::random_bytes(100, 3);
  auto out = flash(image, bench.location(), bench.clock);
  ASSERT_TRUE(out.result) << out.result.error().text();

  const auto seen = bench.rig.model().reports();
  ASSERT_EQ(seen.size(), 253u);
  for (size_t i = 0; i < 252; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(seen[i].taken);
    EXPECT_EQ(seen[i].address, i * 128);
  }
  Bytes block0 = image;
  block0.resize(128, 0xFF);
  EXPECT_EQ(Bytes(seen[0].data.begin() + 2, seen[0].data.end()), block0);
  EXPECT_EQ(Bytes(seen[1].data.begin() + 2, seen[1].data.end()), Bytes(128, 0xFF));
  Bytes restart(130, 0);
  restart[0] = restart[1] = 0xFF;
  EXPECT_EQ(seen[252].data, restart);
  // The bootloader's waits: 2 s after the first block, 10 ms after each other, 1 s before the
  // restart (on the model's clock). The first block's write itself returns only after the erase,
  // which the device holds it through.
  EXPECT_EQ(seen[0].done_at - seen[0].at, 2s);
  EXPECT_EQ(seen[1].at - seen[0].done_at, 2s);
  EXPECT_EQ(seen[2].at - seen[1].at, 10ms);
  EXPECT_EQ(seen[252].at - seen[251].at, 1010ms);

  EXPECT_TRUE(bench.rig.model().flash() == expected_flash(bench.rig.model(), image));
  EXPECT_TRUE(bench.rig.model().restarted());
  ASSERT_EQ(out.progress.size(), 254u);
  EXPECT_EQ(out.progress.front(), (FlashProgress{FlashPhase::Writing, 128, 32256}));
  EXPECT_EQ(out.progress[251], (FlashProgress{FlashPhase::Writing, 32256, 32256}));
  EXPECT_EQ(out.progress[252], (FlashProgress{FlashPhase::Resetting, 0, 0}));
  EXPECT_EQ(out.progress[253], (FlashProgress{FlashPhase::Complete, 0, 0}));
}

// A HEX file made by srec_cat, read and written: the flash is srec_cat's own 0xFF-filled binary.
TEST(FlashHalfkay, HexFileEndToEnd) {
  fixtures::TempDir dir;
  fixtures::write_file(dir / "app.bin", fixtures::random_bytes(0x7000, 8));
  fixtures::run(fmt::format("srec_cat {} -binary -offset 0x200 -o {} -intel", dir / "app.bin", dir / "app.hex"));
  fixtures::run(fmt::format("srec_cat {0} -intel -fill 0xFF 0 0x7E00 -o {1} -binary", dir / "app.hex", dir / "full.bin"));
  auto image = FirmwareImage::parse(fixtures::read_file(dir / "app.hex"));
  ASSERT_TRUE(image) << image.error().text();

  HalfkayBench bench;
  auto out = flash(image->get<FirmwareImage::IntelHex>()->data, bench.location(), bench.clock);
  ASSERT_TRUE(out.result) << out.result.error().text();
  const Bytes flashed = bench.rig.model().flash();
  EXPECT_TRUE(Bytes(flashed.begin(), flashed.begin() + sim::kHalfkayLoaderStart) == fixtures::read_file(dir / "full.bin"));
}

TEST(FlashHalfkay, RetriesAndFailures) {
  auto& log = sim::LogCapture::get();
  struct Case {
    std::string name;
    sim::HalfkayKnobs knobs;
    std::optional<std::string> error;
    size_t warnings;
    bool restarted;
  };
  const Case cases[] = {
      {"one refused write, taken the second time", {.refuse_reports = {3}}, std::nullopt, 1, true},
      {"a block refused five times", {.refuse_reports = {3, 4, 5, 6, 7}}, "DFU error: failed to send HID packet after 5 retries",
       5, false},
      {"a restart refused five times", {.refuse_restart = true}, std::nullopt, 0, false},
      {"unplugged part-way", {.unplug_at_report = 40}, "DFU error: failed to send HID packet after 5 retries", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    HalfkayBench bench(c.knobs);
    const Bytes image = fixtures::random_bytes(0x3000, 5);
    auto out = flash(image, bench.location(), bench.clock);
    if (c.error) {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().text(), *c.error);
    } else {
      ASSERT_TRUE(out.result) << out.result.error().text();
      EXPECT_TRUE(bench.rig.model().flash() == expected_flash(bench.rig.model(), image));
      EXPECT_EQ(out.progress.back(), (FlashProgress{FlashPhase::Complete, 0, 0}));
    }
    EXPECT_EQ(log.count_starting("2 dorn_core::flash::halfkay HALFKAY: send failed"), c.warnings);
    EXPECT_EQ(bench.rig.model().restarted(), c.restarted);
  }
  // The first warning names the attempt.
  log.clear();
  HalfkayBench bench({.refuse_reports = {1}});
  ASSERT_TRUE(flash(Bytes(10, 1), bench.location(), bench.clock).result);
  const auto lines = log.lines();
  const auto warning = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("2 "); });
  ASSERT_NE(warning, lines.end());
  EXPECT_EQ(*warning, "2 dorn_core::flash::halfkay HALFKAY: send failed (attempt 1/5): Broken pipe");
  const auto seen = bench.rig.model().reports();
  EXPECT_EQ(seen[1].at - seen[0].at, 500ms);
}

// Never cut short: an image with data in the bootloader's area is refused before the device is
// opened; erased bytes up there are only padding.
TEST(FlashHalfkay, ImageRule) {
  struct Case {
    std::string name;
    Bytes image;
    bool refused;
  };
  Bytes padded = fixtures::random_bytes(0x7E00, 6);
  padded.resize(0x9000, 0xFF);
  Bytes over = padded;
  over[0x7E00] = 0;
  const Case cases[] = {
      {"exactly the application area", fixtures::random_bytes(0x7E00, 6), false},
      {"longer, erased past 0x7E00", padded, false},
      {"a byte at 0x7E00", over, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HalfkayBench bench;
    auto out = flash(c.image, bench.location(), bench.clock);
    if (c.refused) {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().text(), "Invalid firmware: firmware too large: 36864 bytes exceeds flash capacity");
      EXPECT_EQ(bench.rig.model().opens(), 0);
    } else {
      ASSERT_TRUE(out.result) << out.result.error().text();
      EXPECT_TRUE(bench.rig.model().flash() == expected_flash(bench.rig.model(), c.image));
    }
    for (const auto& r : bench.rig.model().reports()) EXPECT_TRUE(r.address < 0x7E00 || r.address == 0xFFFF);
  }
}

// Two HalfKay keyboards: the one at the location is written; none there is a HID error.
TEST(FlashHalfkay, ChoosesTheDeviceAtTheLocation) {
  sim::Testbed tb;
  sim::VirtualClock clock;
  sim::HalfkayRig first(tb, sim::halfkay_usb(31, {1}), clock);
  sim::HalfkayRig second(tb, sim::halfkay_usb(32, {3, 2}), clock);
  const Bytes image = fixtures::random_bytes(0x200, 9);

  auto out = flash(image, "1-3.2", clock);
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_TRUE(second.model().restarted());
  EXPECT_TRUE(first.model().reports().empty());

  auto none = flash(image, "1-4", clock);
  ASSERT_FALSE(none.result);
  EXPECT_EQ(none.result.error().text(), "HID error: no HalfKay bootloader at 1-4");
  EXPECT_TRUE(first.model().reports().empty());

  auto any = flash(image, std::nullopt, clock);
  ASSERT_TRUE(any.result) << any.result.error().text();
  EXPECT_TRUE(first.model().restarted());
}

// The bootloader's USB device shows before the kernel has made its HID node: the flash that starts
// on the USB device waits for the node.
TEST(FlashHalfkay, WaitsForTheHidNodeOfADeviceJustArrived) {
  sim::Testbed tb;
  sim::VirtualClock clock;
  sim::HalfkayRig rig(tb, sim::halfkay_usb(34, {5}), clock, {.hid_node_later = true});
  const Bytes image = fixtures::random_bytes(0x200, 11);
  auto& log = sim::LogCapture::get();  // in place before the flash's thread can log
  auto flashing = std::async(std::launch::async, [&] { return flash(image, "1-5", clock); });
  ASSERT_TRUE(log.wait_for("waiting for the HID node of the bootloader at 1-5"));
  rig.add_hid_node();
  auto out = flashing.get();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_TRUE(rig.model().restarted());
}

// A host that sends blocks back to back, with no waits of its own: the device holds the first
// block's transfer through the erase and the second one while it programs the first, and refuses
// neither.
TEST(HalfkayModel, HoldsTransfersWhileBusyInsteadOfRefusing) {
  struct Case {
    std::string name;
    bool usbfs;
  };
  for (const Case& c : {Case{"written to the hidraw node", false}, Case{"sent as SET_REPORT through usbfs", true}}) {
    SCOPED_TRACE(c.name);
    sim::Testbed tb;
    sim::VirtualClock clock;
    sim::HalfkayRig rig(tb, sim::halfkay_usb(), clock, {.usbfs = c.usbfs});
    const Bytes image = fixtures::random_bytes(256, 12);
    std::vector<Bytes> reports;
    for (size_t a : {0x00, 0x80}) {
      Bytes r{static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)};
      r.insert(r.end(), image.begin() + static_cast<long>(a), image.begin() + static_cast<long>(a + 128));
      reports.push_back(r);
    }
    if (c.usbfs) {
      auto dev = UsbHandle::open(rig.usb().bus, rig.usb().devnum, clock);
      ASSERT_TRUE(dev) << dev.error().text();
      ASSERT_TRUE(dev->claim_interface(0));
      for (const auto& r : reports) {
        auto sent = dev->control_out({0x21, 0x09, 0x0200, 0}, r, 5s);
        ASSERT_TRUE(sent) << sent.error().text();
        EXPECT_EQ(*sent, 130u);
      }
    } else {
      const int fd = ::open(rig.hid_node().c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      for (Bytes r : reports) {
        r.insert(r.begin(), 0x00);  // the report id, which the kernel takes off
        EXPECT_EQ(::write(fd, r.data(), r.size()), 131) << std::strerror(errno);
      }
      ::close(fd);
    }
    const auto seen = rig.model().reports();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].taken && seen[1].taken);
    EXPECT_EQ(seen[0].done_at - seen[0].at, 2s);  // the erase
    EXPECT_EQ(seen[1].at, seen[0].done_at);
    EXPECT_GT(seen[1].done_at, seen[1].at);  // the first block's programming
    const Bytes flashed = rig.model().flash();
    EXPECT_TRUE(Bytes(flashed.begin(), flashed.begin() + 256) == image);
  }
}

// teensy_loader_cli, a host we did not write, through the usbfs node: the HEX file's blocks reach
// the flash in order (the first always, for the erase; blank ones never), each as a 130-byte report
// with its address little-endian, and its restart report restarts the keyboard. The model's clock
// runs the device's busy times; the tool itself never waits here.
TEST(FlashHalfkay, TeensyLoaderCliFlashesTheModel) {
  fixtures::TempDir dir;
  fixtures::write_file(dir / "low.bin", fixtures::random_bytes(0x0F00, 13));
  fixtures::write_file(dir / "high.bin", fixtures::random_bytes(0x1E00, 14));  // up to 0x7E00
  fixtures::run(fmt::format("srec_cat {} -binary -offset 0x100 {} -binary -offset 0x6000 -o {} -intel", dir / "low.bin",
                            dir / "high.bin", dir / "app.hex"));
  fixtures::run(
      fmt::format("srec_cat {0} -intel -fill 0xFF 0 0x7E00 -o {1} -binary", dir / "app.hex", dir / "full.bin"));
  const Bytes file = fixtures::read_file(dir / "full.bin");
  ASSERT_EQ(file.size(), sim::kHalfkayLoaderStart);

  sim::Testbed tb;
  sim::VirtualClock clock;
  sim::HalfkayRig rig(tb, sim::halfkay_usb(), clock, {.usbfs = true});
  rig.model().set_flash(Bytes(sim::kHalfkayLoaderStart, 0x00));  // an older application
  // The tool's listener closes as it exits: its restart's removal is sent only once it is gone.
  rig.hold_cable();
  pid_t tool =
      sim::spawn_logged({"/usr/bin/teensy_loader_cli", "--mcu=atmega32u4", "-v", dir / "app.hex"}, dir / "tool.log");
  const auto status = sim::wait_child(tool, 60s);
  sim::stop_child(tool);  // only when it is still running
  rig.release_cable();
  const Bytes log = fixtures::read_file(dir / "tool.log");
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << std::string(log.begin(), log.end());

  const Bytes flashed = rig.model().flash();
  EXPECT_TRUE(Bytes(flashed.begin(), flashed.begin() + sim::kHalfkayLoaderStart) == file);
  std::vector<uint16_t> blocks{0};
  for (size_t a = 0x80; a < sim::kHalfkayLoaderStart; a += 0x80) {
    const auto at = file.begin() + static_cast<long>(a);
    if (std::any_of(at, at + 0x80, [](uint8_t b) { return b != 0xFF; })) blocks.push_back(static_cast<uint16_t>(a));
  }
  const auto seen = rig.model().reports();
  ASSERT_EQ(seen.size(), blocks.size() + 1);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen[i].taken);
    ASSERT_EQ(seen[i].data.size(), 130u);
    EXPECT_EQ(seen[i].address, seen[i].data[0] | seen[i].data[1] << 8);
    if (i < blocks.size()) {
      EXPECT_EQ(seen[i].address, blocks[i]);
    }
  }
  EXPECT_EQ(seen.back().address, 0xFFFF);
  EXPECT_TRUE(rig.model().restarted());
  EXPECT_TRUE(rig.wait_until_unplugged(10s));
}

}  // namespace
}  // namespace dorn::core
