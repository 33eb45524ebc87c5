// Whole flashes through the real libudev, libusb and hidapi: the bootloader models are plugged into
// the test bed, the USB hot-plug monitor and watch put their records into the device map, and the
// flash run takes them from there. Protocol waits run on a virtual clock.
#include <gtest/gtest.h>

#include "app/flash/flash.h"
#include "flash_fixture.h"
#include "sim/dfuse_bootloader.h"
#include "sim/halfkay_bootloader.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Image = dorn::core::FirmwareImage;
using testing::FlashApp;
using testing::keyboard;

sim::UsbSpec usb_at(const sim::DfuseSpec& spec, uint8_t port) {
  return sim::dfuse_usb(spec, uint8_t(40 + port), {port});
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + i * 7);
  return out;
}

// The app with its device monitor, stopped at the end.
struct Watched : FlashApp {
  Watched() : FlashApp(true) {
    auto started = start_device_monitor(app);
    EXPECT_TRUE(started) << (started ? "" : started.error());
  }
  ~Watched() { exit_device(app, clock); }
  std::string last_state() {
    auto states = heard->named("flash-state");
    return states.empty() ? "" : states.back();
  }
};

struct Model {
  const char* name;
  sim::DfuseSpec spec;
  uint32_t base;
};
const Model kModels[] = {
    {"STM32 DFU", sim::kStm32Dfu, 0x08000000},
    {"Emberlok STM32", sim::kEmberlokStm32, 0x08002000},
    {"Emberlok GD32", sim::kEmberlokGd32, 0x08002000},
};

TEST(FlashEndToEnd, DfuModelsArriveAndAreFlashed) {
  uint8_t port = 1;
  for (const auto& m : kModels) {
    for (bool already_there : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (already_there ? ", already in its bootloader" : ", arriving"));
      ++port;
      Watched w;
      const std::string location = fmt::format("1-{}", port);
      // The keyboard whose bootloader comes up at the same place.
      auto kb = keyboard("kb:1", location, dorn::core::KeyboardModel::Pellion);
      w.app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{kb});
      const auto data = pattern(0x1234, port);
      prepare_firmware(w.app, testing::prepared_image(Image{Image::DfuBinary{{data, m.spec.vid, m.spec.pid}}}, "fw.dfu"));

      std::optional<sim::DfuseRig> rig;
      if (already_there) {
        rig.emplace(testing::bed(), usb_at(m.spec, port), w.clock, sim::DfuseKnobs{}, m.spec.protected_pages);
        ASSERT_TRUE(w.heard->wait_for("device-event", location));
      }
      auto reply = flash_start(w.app, "kb:1", false);
      ASSERT_TRUE(reply) << reply.error();
      if (!already_there) {
        EXPECT_NE(base::json::dump_compact(base::json::to_json(*reply)).find("WaitingForBootloader"), std::string::npos);
        EXPECT_TRUE(w.run().holds_devices());
        rig.emplace(testing::bed(), usb_at(m.spec, port), w.clock, sim::DfuseKnobs{}, m.spec.protected_pages);
      }
      ASSERT_TRUE(w.heard->wait_for("flash-state", "\"Complete\"")) << w.last_state();
      auto flash = rig->model().flash();
      const size_t at = m.base - sim::kFlashStart;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + at));
      EXPECT_EQ(rig->model().left_to(), m.base);
      auto progress = w.heard->named("flash-progress");
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), R"({"phase":"Complete","bytes":0,"total":0})");
      EXPECT_FALSE(w.run().holds_devices());
      // The bootloader leaves the bus once it restarts into the new firmware.
      EXPECT_TRUE(rig->model().wait_for_unplug(10s));
    }
  }
}

TEST(FlashEndToEnd, HalfkayArrivesAndIsFlashed) {
  Watched w;
  const uint8_t port = 60;
  auto kb = keyboard("kb:1", "1-60", dorn::core::KeyboardModel::SkelmirQv);
  w.app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{kb});
  const auto data = pattern(300, 9);
  prepare_firmware(w.app, testing::prepared_image(Image{Image::IntelHex{data}}));
  auto reply = flash_start(w.app, "kb:1", false);
  ASSERT_TRUE(reply) << reply.error();
  sim::HalfkayRig rig(testing::bed(), sim::halfkay_usb(port, {port}), w.clock);
  ASSERT_TRUE(w.heard->wait_for("flash-state", "\"Complete\"")) << w.last_state();
  auto flash = rig.model().flash();
  ASSERT_GE(flash.size(), size_t(0x7E00));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + data.size(), flash.begin() + 0x7E00, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(w.heard->named("flash-progress").back(), R"({"phase":"Complete","bytes":0,"total":0})");
  EXPECT_TRUE(rig.model().wait_for_unplug(10s));
}

// Adding a bootloader is one row of the device table: every bootloader row is flashed through the
// flash run, by the model of its kind plugged in with the row's ids, at the base its row gives (the
// DfuSe model refuses a write below it; HalfKay's base is only the image check's).
TEST(FlashEndToEnd, EveryBootloaderRowIsFlashedAtItsBase) {
  uint8_t port = 70;
  for (const auto& row : dorn::core::supported_devices()) {
    if (!row.cls.is_bootloader()) continue;
    SCOPED_TRACE(fmt::format("{:04x}:{:04x} {}", row.vid, row.pid, row.description));
    ++port;
    Watched w;
    // A keyboard of no known model waits at the place where the bootloader comes up: any bootloader
    // there is its own.
    auto kb = keyboard("kb:1", fmt::format("1-{}", port));
    kb.model.reset();
    w.app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{kb});
    const bool halfkay = row.bootloader_kind() == dorn::core::BootloaderKind::Halfkay;
    // A DFU file built for the row's own ids, so that the image check compares the row's base with itself.
    const auto data = pattern(halfkay ? 300 : 0x900, port);
    prepare_firmware(w.app, testing::prepared_image(halfkay ? Image{Image::IntelHex{data}}
                                                            : Image{Image::DfuBinary{{data, row.vid, row.pid}}}));
    auto reply = flash_start(w.app, "kb:1", false);
    ASSERT_TRUE(reply) << reply.error();
    if (halfkay) {
      auto usb = sim::halfkay_usb(port, {port});
      usb.vid = row.vid;
      usb.pid = row.pid;
      sim::HalfkayRig rig(testing::bed(), usb, w.clock);
      ASSERT_TRUE(w.heard->wait_for("flash-state", "\"Complete\"")) << w.last_state();
      EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.model().flash().begin()));
      EXPECT_TRUE(rig.model().wait_for_unplug(10s));
    } else {
      const sim::DfuseSpec spec{row.vid, row.pid, (row.flash_base - sim::kFlashStart) / sim::kPageSize};
      sim::DfuseRig rig(testing::bed(), usb_at(spec, port), w.clock, sim::DfuseKnobs{}, spec.protected_pages);
      ASSERT_TRUE(w.heard->wait_for("flash-state", "\"Complete\"")) << w.last_state();
      const auto flash = rig.model().flash();
      EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + (row.flash_base - sim::kFlashStart)));
      EXPECT_EQ(rig.model().left_to(), row.flash_base);
      EXPECT_TRUE(rig.model().wait_for_unplug(10s));
    }
  }
}

TEST(FlashEndToEnd, FaultsEndFailedWithTheirKind) {
  struct Row {
    const char* name;
    sim::DfuseKnobs knobs;
    std::string kind;
    std::string part;  // of the error text
  };
  const Row rows[] = {
      {"unplugged", {.unplug_at_request = 6}, "Disconnected", ""},
      {"stall", {.stall_request = 5}, "Other", "USB transfer error"},
      {"bad status", {.fail_write = 0x08000800}, "Other", "errWRITE"},
      {"short status", {.short_status = true}, "Other", "GETSTATUS returned fewer than 6 bytes"},
      {"stuck busy", {.stuck_busy = true}, "Other", "stayed busy"},
      {"no manifest", {.no_manifest = true}, "Other", "did not leave DFU mode"},
  };
  uint8_t port = 20;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ++port;
    Watched w;
    const std::string location = fmt::format("1-{}", port);
    sim::DfuseRig rig(testing::bed(), usb_at(sim::kStm32Dfu, port), w.clock, r.knobs);
    ASSERT_TRUE(w.heard->wait_for("device-event", location));
    prepare_firmware(w.app, testing::prepared_image(Image{Image::DfuBinary{{pattern(0x1000, 1), 0x0483, 0xDF11}}}));
    DeviceId id;
    for (auto& d : w.app.state<DeviceMap>().snapshot())
      if (d.port == location) id = d.id;
    auto reply = flash_start(w.app, id, false);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(w.heard->wait_for("flash-state", "Failed")) << w.last_state();
    auto last = w.last_state();
    EXPECT_NE(last.find(fmt::format(R"("kind":"{}")", r.kind)), std::string::npos) << last;
    EXPECT_NE(last.find(r.part), std::string::npos) << last;
  }
}

TEST(FlashEndToEnd, SilenceFailsAfterTheTransferTimeOut) {
  Watched w;
  const uint8_t port = 40;
  sim::DfuseRig rig(testing::bed(), usb_at(sim::kStm32Dfu, port), w.clock, sim::DfuseKnobs{.silent_request = 4});
  ASSERT_TRUE(w.heard->wait_for("device-event", "1-40"));
  prepare_firmware(w.app, testing::prepared_image(Image{Image::DfuBinary{{pattern(0x800, 3), 0x0483, 0xDF11}}}));
  DeviceId id;
  for (auto& d : w.app.state<DeviceMap>().snapshot())
    if (d.port == "1-40") id = d.id;
  ASSERT_TRUE(flash_start(w.app, id, false));
  ASSERT_TRUE(rig.model().wait_until_silent(10s));
  // The transfer waits on the clock for its answer; its 5 s pass when the test says so.
  ASSERT_TRUE(w.clock.wait_for_waiters(1, 10s));
  w.clock.advance(6s);
  ASSERT_TRUE(w.heard->wait_for("flash-state", "Failed")) << w.last_state();
}

}  // namespace
}  // namespace corvane
