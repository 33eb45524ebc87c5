// Whole wireless updates through the dispatcher's flash_start, on a test bed through the real
// libudev, libusb and hidapi: the USB watch puts the Emberlok bridge model (an SMP board behind each
// half) into the device map, the board probe and the update engine open it, and after its restart
// the keyboard comes back running its firmware. The update's waits run on a clock that jumps over
// the waits nothing ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/flash/radio.h"
#include "app/flash/wireless_update.h"
#include "board_bridge_rig.h"
#include "flash_fixture.h"
#include "cvn/transport/ble_watch.h"
#include "sim/bluez_dfu_board.h"
#include "sim/bluez_smp_board.h"
#include "sim/emberlok_bridge.h"
#include "sim/hidraw_keyboard.h"
#include "sim/jump_clock.h"
#include "sim/usbfs_node.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::invoke;
namespace fs = flash_state;
namespace ct = cvn::transport;
using Json = base::json::Json;

// The bridge as the bed shows it, counting the claims of its interface (an open of the bridge).
class CountedBridge final : public sim::UsbModel {
 public:
  explicit CountedBridge(sim::EmberlokBridge& bridge) : bridge_(bridge) {}
  std::optional<sim::Bytes> control(const sim::SetupPacket& s, std::span<const uint8_t> d) override {
    return bridge_.control(s, d);
  }
  bool silent(const sim::SetupPacket& s) override { return bridge_.silent(s); }
  std::optional<int> control_errno(const sim::SetupPacket& s) override { return bridge_.control_errno(s); }
  bool bulk_out_silent(uint8_t e) override { return bridge_.bulk_out_silent(e); }
  std::optional<int> claim_errno() override {
    ++claims;
    return bridge_.claim_errno();
  }
  void discarded(uint8_t e) override { bridge_.discarded(e); }
  bool bulk_out(uint8_t e, std::span<const uint8_t> d) override { return bridge_.bulk_out(e, d); }
  std::optional<sim::Bytes> bulk_in(uint8_t e, size_t n) override { return bridge_.bulk_in(e, n); }

  std::atomic<int> claims{0};

 private:
  sim::EmberlokBridge& bridge_;
};

// The keyboard's answers come through a real hidraw node: half a second of real time before a wait
// counts as one in vain.
constexpr auto kGrace = 500ms;

struct CableBed : testing::FlashApp {
  CableBed() : FlashApp(true) {
    app.emplace<RadioState>();
    run().clock = &jump;
    bridge.set_clock(&jump);
    {
      auto lock = bridge.lock();
      bridge.half(1).board = &left;
      bridge.half(2).board = &right;
    }
    bridge.on_reset_self([this] { reset_self = true; });
    // Once the bridge has restarted itself the keyboard comes back, running its firmware.
    jump.after_sleep = [this](base::SteadyTime) {
      if (!reset_self || keyboard) return;
      node->unplug();
      sim::UsbSpec usb;
      usb.devnum = uint8_t(kDevnum + 1);
      keyboard = std::make_unique<sim::HidrawKeyboard>(testing::bed(), sim::wireless_pellion(), usb);
    };
    auto started = start_device_monitor(app);
    EXPECT_TRUE(started) << (started ? "" : started.error());
  }
  ~CableBed() {
    exit_device(app, clock);
    bridge.on_reset_self(nullptr);
  }

  // The bridge on the bus, and its record in the device map.
  DeviceId plug_bridge() {
    const auto spec = sim::EmberlokBridge::spec(1, kDevnum);
    node = std::make_unique<sim::UsbfsNode>(testing::bed(), spec, sim::EmberlokBridge::descriptors(spec), counted);
    EXPECT_TRUE(heard->wait_for("device-event", "EmberlokV2"));
    for (auto& d : app.state<DeviceMap>().snapshot())
      if (d.kind.bootloader == uint8_t(dorn::core::BootloaderKind::EmberlokV2)) return d.id;
    return {};
  }
  void prepare_bundle() {
    dorn::update::Bundle b;
    b.name = "2.1.0";
    b.left_image = board_bridge_test::mcuboot_image({2, 1, 0}, 7, 0x11);
    b.right_image = board_bridge_test::mcuboot_image({2, 1, 0}, 7, 0x22);
    auto info = dorn::update::describe_bundle_images(b, dorn::core::FirmwareSource{dorn::core::FirmwareSource::File{"release.nrvb"}});
    bundle = b;
    ASSERT_TRUE(prepare_firmware(app, std::make_shared<const PreparedFirmware>(PreparedFirmware{info, std::move(b)})));
  }
  std::string last_state() {
    auto states = heard->named("flash-state");
    return states.empty() ? "" : states.back();
  }

  static constexpr uint8_t kDevnum = 30;
  sim::SmpBoard left{"left"}, right{"right"};  // outlive the bridge model that calls them
  sim::EmberlokBridge bridge;
  CountedBridge counted{bridge};
  std::unique_ptr<sim::UsbfsNode> node;
  std::unique_ptr<sim::HidrawKeyboard> keyboard;
  wired_test::JumpClock jump{kGrace};
  std::atomic<bool> reset_self{false};
  dorn::update::Bundle bundle;
};

// One "flash-state" in short: the state, and while updating the steps' statuses (P C D S F), the
// chips' (W R D F) and the wait.
std::string summary(const std::string& payload) {
  auto j = Json::parse(payload)["state"];
  if (j.is_string()) return j.get<std::string>();
  const std::string name = j.begin().key();
  const auto& body = j.begin().value();
  if (!body.contains("run")) return name;
  const auto& run = body["run"];
  std::string out = name + " ";
  for (auto& s : run["steps"]) out += std::string(s["status"].get<std::string>(), 0, 1);
  out += " ";
  for (auto& c : run["chips"]) out += std::string(c["status"].get<std::string>(), 0, 1);
  if (!run["wait"].is_null()) out += " " + run["wait"]["message"].get<std::string>();
  if (!run["outcome"].is_null()) out += " " + run["outcome"].get<std::string>();
  if (body.contains("failure")) out += " " + body["failure"].dump();
  return out;
}

// Every "flash-state" heard so far, in short.
template <class Heard>
std::vector<std::string> summaries(Heard& heard) {
  std::vector<std::string> out;
  for (auto& p : heard.named("flash-state")) out.push_back(summary(p));
  return out;
}

TEST(WirelessEndToEnd, ABundleOnTheCableIsWrittenToBothHalves) {
  CableBed b;
  const auto id = b.plug_bridge();
  ASSERT_FALSE(id.empty());
  b.prepare_bundle();
  b.heard->take();
  const auto seq = testing::last_seq();

  auto reply = invoke(b.app, "flash_start", fmt::format(R"({{"deviceId":"{}"}})", id)).get();
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(summary(reply.json), "Updating PPPPPPPP WW");
  ASSERT_TRUE(b.heard->wait_for("flash-state", "\"Updated\"")) << b.last_state();
  EXPECT_FALSE(b.app.state<CableUpdate>().shared->running());

  const auto states = summaries(*b.heard);
  const std::vector<std::string> want_states = {
      "Updating PPPPPPPP WW",
      "Updating CPPPPPPP WW",
      "Updating DCPPPPPP WW",
      "Updating DDCPPPPP WW",
      "Updating DDCPPPPP RW",
      "Updating DDDCPPPP DW",
      "Updating DDDCPPPP DR",
      "Updating DDDDCPPP DD",
      "Updating DDDDCPPP DD Waiting for the halves to restart...",
      "Updating DDDDDCPP DD Waiting for the halves to restart...",
      "Updating DDDDDCPP DD Confirming both halves...",
      "Updating DDDDDCPP DD",
      "Updating DDDDDDCP DD",
      "Updating DDDDDDDC DD",
      "Updating DDDDDDDC DD Waiting for the keyboard to restart...",
      "Updating DDDDDDDC DD",
      "Updated DDDDDDDD DD Flashed",
  };
  EXPECT_EQ(states, want_states);
  const uint64_t right = b.bundle.right_image.size(), left = b.bundle.left_image.size();
  const std::vector<std::string> want_progress = {
      fmt::format(R"({{"Transfer":[{{"Nrf":"Right"}},{{"phase":"Writing","bytes":0,"total":{}}}]}})", right),
      fmt::format(R"({{"Transfer":[{{"Nrf":"Right"}},{{"phase":"Writing","bytes":{0},"total":{0}}}]}})", right),
      R"({"Transfer":[{"Nrf":"Right"},{"phase":"Complete","bytes":0,"total":0}]})",
      fmt::format(R"({{"Transfer":[{{"Nrf":"Left"}},{{"phase":"Writing","bytes":0,"total":{}}}]}})", left),
      fmt::format(R"({{"Transfer":[{{"Nrf":"Left"}},{{"phase":"Writing","bytes":{0},"total":{0}}}]}})", left),
      R"({"Transfer":[{"Nrf":"Left"},{"phase":"Complete","bytes":0,"total":0}]})",
  };
  EXPECT_EQ(b.heard->named("flash-update-progress"), want_progress);
  EXPECT_EQ(b.right.running_hash(), board_bridge_test::hash_of(b.bundle.right_image));

  std::vector<std::string> lines;
  for (auto& e : testing::entries_since(seq, "corvane::update"))
    if (e.level != base::LogLevel::Debug) lines.push_back(e.message);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Updating Wireless Pellion over USB");
  EXPECT_EQ(lines.back(), "Update finished");
}

TEST(WirelessEndToEnd, ASecondStartDuringTheUpdateOpensNothing) {
  CableBed b;
  const auto id = b.plug_bridge();
  b.prepare_bundle();
  b.run().inner.lock()->state = fs::Updating{b.app.state<DeviceMap>().get(id).value(), UpdateRun{}};
  auto reply = invoke(b.app, "flash_start", fmt::format(R"({{"deviceId":"{}"}})", id)).get();
  EXPECT_EQ(reply.json, R"("A flash is already running.")");
  EXPECT_EQ(b.counted.claims, 0);
  EXPECT_TRUE(b.bridge.requests().empty());
  b.run().inner.lock()->state = fs::SelectingFirmware{};
}

// Quitting asks the cable update to stop and waits for it: the update ends cancelled, after the
// bridge's restart, and its registration is gone before the exit step returns.
TEST(WirelessEndToEnd, QuittingStopsTheCableUpdate) {
  CableBed b;
  const auto id = b.plug_bridge();
  b.prepare_bundle();
  base::ManualClock quit_clock;
  std::future<bool> quit;
  std::atomic<bool> quitting{false};
  // At the right half's first byte progress the program quits; the update goes on once the exit step
  // has set the stop flag and waits.
  b.app.listen([&](std::string_view name, const std::string&) {
    if (name != "flash-update-progress" || quitting.exchange(true)) return;
    quit = std::async(std::launch::async, [&] {
      exit_flash(b.app, quit_clock);
      return b.app.state<CableUpdate>().shared->running();
    });
    EXPECT_TRUE(quit_clock.wait_for_sleepers(1, 10s));
  });
  auto reply = invoke(b.app, "flash_start", fmt::format(R"({{"deviceId":"{}"}})", id)).get();
  ASSERT_TRUE(reply.ok) << reply.json;
  ASSERT_TRUE(b.heard->wait_for("flash-state", "UpdateFailed")) << b.last_state();
  ASSERT_TRUE(quit.valid());
  ASSERT_EQ(quit.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(quit.get()) << "the registration is gone when the exit step returns";
  EXPECT_TRUE(b.reset_self) << "the bridge was restarted";
  auto last = b.last_state();
  EXPECT_NE(last.find(R"("failure":{"kind":"Cancelled","half":null,"message":"The update was cancelled.")"), std::string::npos)
      << last;
}

// A radio image for the keyboard running its firmware on the cable: the bootloader flash waits for
// it to restart into its bootloader.
TEST(WirelessEndToEnd, ARadioImageForTheKeyboardOnTheCableTakesTheBootloaderFlash) {
  CableBed b;
  sim::UsbSpec usb;
  usb.devnum = 40;
  usb.ports = {4};
  b.keyboard = std::make_unique<sim::HidrawKeyboard>(testing::bed(), sim::wireless_pellion(), usb);
  ASSERT_TRUE(b.heard->wait_for("device-event", "Wireless Pellion"));
  DeviceId id;
  for (auto& d : b.app.state<DeviceMap>().snapshot())
    if (d.model == dorn::core::KeyboardModel::WirelessPellion && d.kind.is_keyboard()) id = d.id;
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(prepare_firmware(b.app, testing::prepared_image(dorn::core::FirmwareImage{
                                          dorn::core::FirmwareImage::DfuBinary{{std::vector<uint8_t>(0x400, 7), 0x0483, 0x0792}}})));
  const auto seq = testing::last_seq();
  auto reply = invoke(b.app, "flash_start", fmt::format(R"({{"deviceId":"{}"}})", id)).get();
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(Json::parse(reply.json)["state"]["WaitingForBootloader"]["target"]["id"], id) << reply.json;
  auto entries = testing::entries_since(seq, "corvane::update");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "Waiting for Wireless Pellion to restart in reset mode");
  EXPECT_FALSE(b.app.state<CableUpdate>().shared->running());
  b.heard->take();
  ASSERT_TRUE(flash_cancel(b.app).state == FlashState(fs::SelectingFirmware{}));
}

// A radio image for a keyboard that only Bluetooth reaches: the STM32 is written through the
// board's firmware-update service, the board found by the object path the Bluetooth side keeps.
TEST(WirelessEndToEnd, ARadioImageOverBluetoothIsWrittenToTheBoard) {
  sim::BluezMock bluez;
  const auto adapter = bluez.add_adapter();
  sim::JumpClock jump{2000ms, true};
  const auto paths = sim::add_dfu_board(bluez, {.adapter = adapter});
  sim::DfuBoard board(bluez, paths, jump, {.in_bootloader = false});
  jump.quiet = [&] { return board.quiet(); };
  {
    testing::FlashApp f;
    f.app.emplace<RadioState>();
    f.app.emplace<BoardRegistry>(BoardRegistry{std::make_shared<ct::BleBoardRegistry>()});
    f.app.state<BoardRegistry>().boards->write()->emplace("ble:1", paths.device);
    f.run().clock = &jump;
    DeviceInfo ble;
    ble.id = "ble:1";
    ble.model = dorn::core::KeyboardModel::WirelessPellion;
    ble.friendly_name = "Wireless Pellion";
    ble.transport = Transport::Ble;
    f.add(ble);
    std::vector<uint8_t> image(3 * 244);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 5);
    ASSERT_TRUE(prepare_firmware(f.app, testing::prepared_image(
                                            dorn::core::FirmwareImage{dorn::core::FirmwareImage::DfuBinary{{image, 0x0483, 0x0792}}})));
    f.heard->take();
    const auto seq = testing::last_seq();

    auto reply = invoke(f.app, "flash_start", R"({"deviceId":"ble:1"})").get();
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(summary(reply.json), "Updating PP W");
    ASSERT_TRUE(f.heard->wait_for("flash-state", "\"Updated\""));
    EXPECT_EQ(board.stm32().image(), image);

    const auto states = summaries(*f.heard);
    const std::vector<std::string> want_states = {
        "Updating PP W",
        "Updating CP W",
        "Updating CP W Connecting over Bluetooth...",
        "Updating CP W",
        "Updating CP W Waiting for keyboard in bootloader mode...",
        "Updating CP W",
        "Updating DC W",
        "Updating DC R",
        "Updated DD D Flashed",
    };
    EXPECT_EQ(states, want_states);
    const uint64_t n = image.size();
    const std::vector<std::string> want_progress = {
        fmt::format(R"({{"Transfer":["Stm32",{{"phase":"Erasing","bytes":0,"total":{}}}]}})", n),
        fmt::format(R"({{"Transfer":["Stm32",{{"phase":"Erasing","bytes":{0},"total":{0}}}]}})", n),
        fmt::format(R"({{"Transfer":["Stm32",{{"phase":"Writing","bytes":0,"total":{}}}]}})", n),
        fmt::format(R"({{"Transfer":["Stm32",{{"phase":"Writing","bytes":{0},"total":{0}}}]}})", n),
        R"({"Transfer":["Stm32",{"phase":"Resetting","bytes":0,"total":0}]})",
        R"({"Transfer":["Stm32",{"phase":"Complete","bytes":0,"total":0}]})",
    };
    EXPECT_EQ(f.heard->named("flash-update-progress"), want_progress);
    auto entries = testing::entries_since(seq, "corvane::update");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().message, "Updating Wireless Pellion over Bluetooth");
    EXPECT_EQ(entries.back().message, "Update finished");
  }
  jump.quiet = nullptr;
}

// A Bluetooth bundle update that fails after it declared its update session closes the session
// before the failure is handed back.
TEST(WirelessEndToEnd, AFailedBluetoothBundleClosesItsSession) {
  sim::BluezMock bluez;
  sim::BluezUpdateBoard keyboard(bluez);
  sim::VirtualClock clock;
  keyboard.board.set_clock(&clock);
  keyboard.board.right().set({{"reject", true}});
  testing::FlashApp f;
  f.app.emplace<RadioState>();
  f.run().clock = &clock;
  dorn::update::Bundle bundle;
  bundle.name = "2.1.0";
  bundle.left_image = board_bridge_test::mcuboot_image({2, 1, 0}, 7, 0x11);
  bundle.right_image = board_bridge_test::mcuboot_image({2, 1, 0}, 7, 0x22);
  WirelessJob job;
  job.device = "ble:1";
  job.query = keyboard.paths.device;
  job.firmware = std::make_shared<const PreparedFirmware>(PreparedFirmware{dorn::core::FirmwareDescriptor{}, bundle});
  job.plan = UpdatePlan::BluetoothBundle;

  auto result = update_task(f.app, std::move(job));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("The right half's upload failed")) << result.error().message;
  EXPECT_EQ(result.error().half, dorn::core::Half::Right);
  size_t declared = 0, closed = 0;
  for (const auto& r : keyboard.board.requests()) {
    declared += r["group"] == 67 && r["id"] == 0;
    closed += r["group"] == 67 && r["id"] == 2;
  }
  EXPECT_GE(declared, 1u);
  EXPECT_EQ(closed, 1u);
  EXPECT_TRUE(keyboard.board.state()["session"].is_null());
}

// Only a cable update is waited for: a Bluetooth one is not registered.
TEST(WirelessEndToEnd, ABluetoothUpdateIsNotWaitedFor) {
  testing::FlashApp f;
  f.app.emplace<RadioState>();
  std::promise<void> release;
  auto released = release.get_future().share();
  f.app.emplace<WirelessUpdateTask>(WirelessUpdateTask{[released](const framework::App&, WirelessJob) {
    released.wait();
    return WirelessResult(dorn::update::UpdateOutcome::Flashed);
  }});
  f.run().probe_cable = [] { return true; };
  DeviceInfo ble;
  ble.id = "ble:1";
  ble.model = dorn::core::KeyboardModel::WirelessPellion;
  ble.friendly_name = "Wireless Pellion";
  ble.transport = Transport::Ble;
  f.add(ble);
  ASSERT_TRUE(prepare_firmware(f.app, testing::prepared_image(dorn::core::FirmwareImage{
                                          dorn::core::FirmwareImage::DfuBinary{{std::vector<uint8_t>(64, 1), 0x0483, 0x0792}}})));
  ASSERT_TRUE(flash_start(f.app, "ble:1", false));
  base::ManualClock quit_clock;
  exit_flash(f.app, quit_clock);  // returns at once: nothing waits on this clock
  EXPECT_EQ(quit_clock.sleepers(), 0u);
  release.set_value();
  ASSERT_TRUE(f.heard->wait_for("flash-state", "Updated"));
}

}  // namespace
}  // namespace corvane
