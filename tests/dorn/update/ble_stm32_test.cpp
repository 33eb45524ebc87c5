// The STM32 way of the update over Bluetooth: a plain image through the board's firmware-update
// service, against the DFU board model behind BlueZ's stand-in, with the events the flash run sees.
#include <random>

#include <gtest/gtest.h>

#include "dorn/update/ble_stm32.h"
#include "sim/bluez_dfu_board.h"
#include "sim/jump_clock.h"
#include "sim/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace dorn::update;
namespace ev = dorn::update::update_event;
using Bytes = std::vector<uint8_t>;

// Image sizes below are multiples of this; 3 * kChunk gives the 732-byte image whose erase and
// write events report totals of 732.
constexpr uint64_t kChunk = 244;

// Seeding with the size makes the bytes depend only on the size, so a given size yields the same
// image on every run and the expected contents can be compared byte for byte.
Bytes image_of(size_t size) {
  std::mt19937 gen(static_cast<uint32_t>(size));
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

struct Stm32Rig {
  Stm32Rig() {
    // With no board the clock counts as quiet; otherwise the current board decides.
    clock.quiet = [this] { return !board || board->quiet(); };
  }
  // The destructor body runs before any member is destroyed, so the lambda that reads board is
  // dropped while board still exists.
  ~Stm32Rig() { clock.quiet = nullptr; }

  // In place of the one before.
  sim::DfuBoard& add_board(sim::DfuBoard::Knobs knobs = {}) {
    if (board) {
      board.reset();
      for (const auto& path : {paths.status, paths.data, paths.command, paths.service, paths.device})
        bluez.remove_object(path);
    }
    paths = sim::add_dfu_board(bluez, {.adapter = adapter});
    board = std::make_unique<sim::DfuBoard>(bluez, paths, clock, knobs);
    return *board;
  }

  // The error's one-line message, or "ok".
  std::string run(const Bytes& image, const std::optional<std::string>& query = std::nullopt) {
    // The same rig serves several runs in one test, so each run starts with an empty event list.
    events.clear();
    auto r = update_stm32_over_bluetooth(image, query, reporter, clock);
    if (r) return "ok";
    const auto e = update_error_from(r.error());
    // Every failure of the STM32 way is expected to be an Other error that names no half.
    EXPECT_EQ(e.kind.tag, UpdateErrorKind::Tag::Other);
    EXPECT_FALSE(e.half);
    return e.message;
  }

  // Members initialise in declaration order; adapter is created from bluez, so bluez must stay
  // declared above it.
  sim::BluezMock bluez;
  std::string adapter = bluez.add_adapter();
  sim::JumpClock clock{2000ms, true};
  sim::DfuBoardPaths paths;
  std::unique_ptr<sim::DfuBoard> board;
  std::vector<UpdateEvent> events;
  ProgressReporter reporter{[this](const UpdateEvent& e) { events.push_back(e); }};
};

ev::Transfer transfer(uint8_t phase, uint64_t bytes = 0, uint64_t total = 0) {
  return {kChipStm32, phase, bytes, total};
}

// An image for the wireless keyboard's STM32 is a one-image DFU file with one of its ids.
TEST(Stm32OverBluetooth, WhichImagesAreTheWirelessStm32s) {
  using Image = dorn::core::FirmwareImage;
  // A one-image DFU binary carrying the bytes {1, 2} and the given vendor and product ids.
  const auto dfu = [](uint16_t vid, uint16_t pid) { return Image{Image::DfuBinary{{{1, 2}, vid, pid}}}; };
  struct Row {
    const char* name;
    Image image;
    bool wireless;
  };
  // Only a single DFU binary with product 0x0792 or 0x1978 counts, whatever its vendor; the wired
  // products, a dual image and Intel HEX do not.
  const Row rows[] = {
      {"for its Emberlok", dfu(0x2E8B, 0x0792), true},
      {"for the keyboard", dfu(0x2E8B, 0x1978), true},
      {"another vendor, the same product", dfu(0x1234, 0x1978), true},
      {"the wired Pellion", dfu(0x2E8B, 0x1977), false},
      {"the wired Pellion's Emberlok", dfu(0x2E8B, 0x0791), false},
      {"a dual image", Image{Image::EmberlokDual{{{1}, 0x2E8B, 0x0792}, {{2}, 0x2E8B, 0x1978}}}, false},
      {"Intel HEX", Image{Image::IntelHex{{1, 2}}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(is_wireless_stm32_image(r.image), r.wireless);
  }
}

TEST(Stm32OverBluetooth, WritesTheImage) {
  Stm32Rig rig;
  // The board starts outside its bootloader, which is why the golden events carry a Bootloader
  // wait.
  auto& board = rig.add_board({.in_bootloader = false});
  const auto image = image_of(3 * kChunk);
  ASSERT_EQ(rig.run(image), "ok");
  const uint64_t n = image.size();
  // Erasing and writing each report 0 then n of n bytes, with n = 732, before resetting and
  // complete.
  const std::vector<UpdateEvent> golden{
      ev::Step{StepKind::Connecting},
      ev::Wait{WaitKind::ConnectingLeft},
      ev::WaitOver{},
      ev::Wait{WaitKind::Bootloader},
      ev::WaitOver{},
      ev::Step{StepKind::Writing, Half::Left},
      ev::ChipStarted{kChipStm32},
      transfer(kTransferErasing, 0, n),
      transfer(kTransferErasing, n, n),
      transfer(kTransferWriting, 0, n),
      transfer(kTransferWriting, n, n),
      transfer(kTransferResetting),
      transfer(kTransferComplete),
  };
  EXPECT_EQ(rig.events, golden);
  EXPECT_EQ(board.stm32().image(), image);
  EXPECT_EQ(board.stm32().commands().size(), 3u);  // STATUS, REBOOT, START

  // The largest image the STM32 takes.
  auto& large = rig.add_board();
  // 245760 bytes, one fewer than the size the too-large test sees refused.
  const auto largest = image_of(kStm32ImageLimit);
  ASSERT_EQ(rig.run(largest), "ok");
  EXPECT_EQ(large.stm32().image(), largest);
  EXPECT_EQ(rig.events.back(), UpdateEvent(transfer(kTransferComplete)));
}

TEST(Stm32OverBluetooth, Failures) {
  struct Case {
    const char* name;
    std::optional<sim::DfuBoard::Knobs> board;  // none: no board at all
    std::string message;
    size_t events;  // how many events were sent
    std::optional<UpdateEvent> last;
  };
  // The cases share one rig in this order: "no board" runs before any add_board, and each later
  // case replaces the previous board.
  const Case cases[] = {
      {"no board", std::nullopt, "Could not reach the keyboard over Bluetooth: no bonded Norvik board to talk to", 3,
       ev::WaitOver{}},
      {"locked", sim::DfuBoard::Knobs{.locked = true},
       "The STM32 is not in its bootloader: the keyboard refused: another update is in progress (status idle)", 5,
       ev::WaitOver{}},
      {"check failed", sim::DfuBoard::Knobs{.verify = true},
       "The flash failed: the keyboard refused: the image failed its CRC check (status error)", 13,
       ev::ChipFailed{kChipStm32}},
  };
  Stm32Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.board) rig.add_board(*c.board);
    EXPECT_EQ(rig.run(image_of(3 * kChunk)), c.message);
    EXPECT_EQ(rig.events.size(), c.events);
    // A run that sent no events has no last event to compare.
    if (c.last && !rig.events.empty()) {
      EXPECT_EQ(rig.events.back(), *c.last);
    }
  }
  // The client's error stays findable under the context.
  rig.add_board({.start_done = true});
  auto r = update_stm32_over_bluetooth(image_of(10), std::nullopt, rig.reporter, rig.clock);
  ASSERT_FALSE(r);
  const auto* dfu = find_error<dorn::ble::dfu::DfuError>(r.error());
  ASSERT_NE(dfu, nullptr);
  EXPECT_TRUE(dfu->is<dorn::ble::dfu::DfuError::Malformed>());
}

TEST(Stm32OverBluetooth, RefusesATooLargeImageUntouched) {
  Stm32Rig rig;
  auto& board = rig.add_board();
  // 245761 is kStm32ImageLimit + 1; the size check runs before any event or Bluetooth call.
  EXPECT_EQ(rig.run(image_of(kStm32ImageLimit + 1)), "The image is too large (245761 bytes, maximum 245760).");
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(rig.bluez.calls(rig.adapter), std::vector<std::string>{"SetDiscoveryFilter"});  // the stand-in's set-up
  EXPECT_TRUE(rig.bluez.calls(rig.paths.device).empty());
  EXPECT_TRUE(board.stm32().commands().empty());
}

TEST(Stm32OverBluetooth, LogsTheBootloaderSteps) {
  using Kind = dorn::ble::dfu::BootloaderStep::Kind;
  auto& log = sim::LogCapture::get();
  const std::pair<dorn::ble::dfu::BootloaderStep, std::string> cases[] = {
      {{Kind::AlreadyInBootloader}, "the STM32 is already in its bootloader"},
      {{Kind::Rebooting}, "rebooting the STM32 into its bootloader"},
      {{Kind::StillWaiting, 5}, "not there yet after 5 s"},
      {{Kind::Arrived, 12}, "in the bootloader after 12 s"},
  };
  for (const auto& [step, text] : cases) {
    // Cleared per case so exactly one line, at level 4 under the dorn_update::ble target, is
    // compared.
    log.clear();
    log_stm32_reboot_step(step);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"4 dorn_update::ble " + text});
  }
}

}  // namespace
