// The HalfKay flash through the real hidapi against the bootloader model: the blocks and their
// timing, retries, the image rule and the choice of device by location.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "dorn/core/firmware/image.h"
#include "dorn/core/flash/halfkay.h"
#include "fixtures.h"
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
  out.result = flash_halfkay(image, location, [&](const FlashProgress& p) { out.progress.push_back(p); }, clock);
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
  // restart (on the model's clock).
  EXPECT_EQ(seen[1].at - seen[0].at, 2s);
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

}  // namespace
}  // namespace dorn::core
