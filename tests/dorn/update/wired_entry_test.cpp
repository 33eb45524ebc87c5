// The cable update from the outside, on a test bed with the Emberlok bridge model and the keyboard
// that comes back after the bridge restarts, through the real libusb and hidapi on a virtual clock.
// The run itself is a short stand-in that opens the session on the model and ends as a case asks.
// Runs as an unprivileged user: root ignores the file mode that makes the bridge refuse to open.
#include "dorn/update/wired_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "board_bridge_rig.h"
#include "cable_rig.h"
#include "sim/hidraw_keyboard.h"
#include "sim/usbfs_node.h"

namespace {

using namespace std::chrono_literals;
using cable_test::log_lines;
using cable_test::Stamped;
using namespace dorn::update;
namespace ev = dorn::update::update_event;

// How the stand-in run ends: having opened the session (or only sent BEGIN), holding these halves,
// maybe with the cancel flag set, with an outcome or the right half's refusal.
struct RunScript {
  std::optional<UpdateOutcome> outcome;
  uint16_t hold = 0;
  bool begin_only = false;
  bool cancel = false;
};

const std::string kRejected = "the right half rejected the image: bad signature or corrupt file";

// The bench: the bridge plugged in when a case says so, the keyboard plugged in (in place of the
// bridge) at the first pause after the bridge restarted itself, so every look for it is decided.
// The keyboard's HID worker answers through a real hidraw node: give it half a second of real time
// before a wait counts as one in vain.
constexpr auto kKeyboardGrace = std::chrono::milliseconds(500);

struct EntryRig {
  sim::Testbed tb;
  sim::EmberlokBridge model;
  std::unique_ptr<sim::UsbfsNode> node;
  std::unique_ptr<sim::HidrawKeyboard> keyboard;
  wired_test::JumpClock clock{kKeyboardGrace};
  base::SteadyTime start = clock.now();
  std::vector<Stamped> events;
  std::mutex hid_lock;
  UpdateOptions options;
  size_t run_end = 0;                   // requests the bridge had taken when the run ended
  std::optional<EmberlokHandle> held;   // the run's handle, for its held flags afterwards
  std::atomic<bool> reset_self{false};
  bool keyboard_returns = true;
  sim::HalfBattery left, right;         // what the returning keyboard's halves report
  std::function<void(long long)> at;    // called after every pause with the virtual milliseconds
  int plugs = 0;

  EntryRig() {
    options.clock = &clock;
    model.set_clock(&clock);
    model.on_reset_self([this] { reset_self = true; });
    sim::LogCapture::get().clear();
    clock.after_sleep = [this](base::SteadyTime) {
      if (reset_self && keyboard_returns && !keyboard) bring_keyboard();
      if (at) at(ms());
    };
  }
  ~EntryRig() { model.on_reset_self(nullptr); }

  long long ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count(); }

  void plug(bool readable = true, uint16_t release = 0x0100) {
    auto spec = sim::EmberlokBridge::spec(1, static_cast<uint8_t>(7 + plugs++));
    spec.release = release;
    node = std::make_unique<sim::UsbfsNode>(tb, spec, sim::EmberlokBridge::descriptors(spec), model);
    if (!readable) set_readable(false);
  }
  void set_readable(bool readable) {
    const char* dir = std::getenv("UMOCKDEV_DIR");
    const std::string file = std::string(dir ? dir : "") + node->devnode();
    ASSERT_EQ(::chmod(file.c_str(), readable ? 0666 : 0), 0) << file;
  }
  void bring_keyboard() {
    const sim::UsbSpec bridge_usb = node->usb();
    node->unplug();
    sim::UsbSpec usb;
    usb.bus = bridge_usb.bus;
    usb.devnum = static_cast<uint8_t>(bridge_usb.devnum + 1);
    usb.ports = bridge_usb.ports;
    keyboard = std::make_unique<sim::HidrawKeyboard>(tb, sim::wireless_pellion(), usb);
    keyboard->keyboard().set_left(left);
    keyboard->keyboard().set_right(right);
  }

  CableRun run(RunScript script) {
    return [this, script](EmberlokHandle data, EmberlokHandle control, const Bundle&, const UpdateOptions& options,
                          ProgressReporter& reporter) -> std::expected<UpdateOutcome, ErrorChain> {
      if (script.begin_only) {
        if (!control.bridge().control_out(0x80, 3)) return std::unexpected(error_from_message("BEGIN failed"));
      } else if (auto status = open_update_session(options.open_timeout, reporter, control); !status) {
        return std::unexpected(status.error());
      }
      data.hold(script.hold);
      if (script.cancel) options.cancel->store(true);
      run_end = model.requests().size();
      held = data;
      if (script.outcome) return *script.outcome;
      return std::unexpected(tagged_error(Tagged{UpdateErrorKind{UpdateErrorKind::Tag::Rejected, {}}, Half::Right,
                                                 error_from_message(kRejected)}));
    };
  }

  std::string update(RunScript script) {
    auto result = update_over_cable(Bundle{}, options, [this](const UpdateEvent& e) { events.push_back({e, ms()}); },
                                    hid_lock, run(script));
    if (result) return *result == UpdateOutcome::Flashed ? "Flashed" : "UpToDate";
    return fmt::format("{} {}: {}", kind_debug(result.error().kind),
                       result.error().half ? half_text(*result.error().half) : "-", result.error().message);
  }

  // The vendor requests after the run, "code:value", repeated STATUS reads shown once.
  std::vector<std::string> after_run() {
    std::vector<std::string> out;
    const auto requests = model.requests();
    for (size_t i = run_end; i < requests.size(); ++i) {
      auto text = fmt::format("{:02x}:{}", requests[i].bRequest, requests[i].wValue);
      if (out.empty() || out.back() != text || requests[i].bRequest != 0x83) out.push_back(std::move(text));
    }
    return out;
  }
};

const std::vector<Stamped> kConnecting = {{ev::Step{StepKind::Connecting}, 0}};

std::vector<Stamped> with(std::vector<Stamped> head, const std::vector<Stamped>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(UpdateOverCable, WaitingForTheBridge) {
  ASSERT_NE(::geteuid(), 0u) << "file modes mean nothing to root: run this test as another user";
  const std::string refusal = "the bootloader refused to open (";
  struct Case {
    const char* name;
    bool plugged;
    bool readable;
    std::function<void(EntryRig&, long long)> at;  // after each pause
    std::string result;
    std::vector<Stamped> events;
  };
  const std::string denied = "AccessDenied -: No permission to open the Norvik bootloader (";
  const Case cases[] = {
      {"present at once", true, true, {}, "UpToDate", kConnecting},
      {"appears after a second", false, true,
       [](EntryRig& r, long long ms) {
         if (ms >= 1000 && !r.node) r.plug();
       },
       "UpToDate", with(kConnecting, {{ev::Wait{WaitKind::Bootloader}, 0}, {ev::WaitOver{}, 1000}})},
      {"never appears", false, true, {}, "NoBootloader -: No bootloader appeared in 60 seconds.",
       with(kConnecting, {{ev::Wait{WaitKind::Bootloader}, 0}, {ev::WaitOver{}, 60000}})},
      {"cancelled while waiting", false, true,
       [](EntryRig& r, long long ms) {
         if (ms >= 500) r.options.cancel->store(true);
       },
       "Cancelled -: The update was cancelled.",
       with(kConnecting, {{ev::Wait{WaitKind::Bootloader}, 0}, {ev::WaitOver{}, 500}})},
      {"refuses for 2 s, then opens", true, false,
       [](EntryRig& r, long long ms) {
         if (ms == 2000) r.set_readable(true);
       },
       "UpToDate", with(kConnecting, {{ev::Wait{WaitKind::Bootloader}, 0}, {ev::WaitOver{}, 2000}})},
      {"refuses for 3 s", true, false, {}, denied,
       with(kConnecting, {{ev::Wait{WaitKind::Bootloader}, 0}, {ev::WaitOver{}, 3000}})},
      {"refuses, goes away, refuses again", true, false,
       [](EntryRig& r, long long ms) {
         if (ms == 2000) r.node->unplug();
         if (ms == 2500) r.plug(false);
       },
       denied, with(kConnecting, {{ev::Wait{WaitKind::Bootloader}, 0}, {ev::WaitOver{}, 5500}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryRig rig;
    if (c.plugged) rig.plug(c.readable);
    if (c.at) rig.at = [&](long long ms) { c.at(rig, ms); };
    const auto result = rig.update({.outcome = UpdateOutcome::UpToDate});
    if (c.result == denied) {
      // The reason is the system's, with its error number.
      EXPECT_TRUE(result.starts_with(denied)) << result;
      EXPECT_TRUE(result.ends_with(
          "(errno 13)). The Norvik udev rules (/usr/lib/udev/rules.d/50-norvik.rules, installed with the package) give "
          "access to the user at the seat (uaccess), so a remote session has none.\n\nWith the rules in place, run "
          "`sudo udevadm control --reload-rules && sudo udevadm trigger` and replug the keyboard."))
          << result;
    } else {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(rig.events, c.events);
    const auto lines = log_lines("dorn_update::wired");
    const bool found = std::ranges::count(lines, "found the Norvik bootloader over USB") == 1;
    EXPECT_EQ(found, c.result == "UpToDate");
    const bool refused = std::ranges::any_of(lines, [&](const auto& l) { return l.starts_with(refusal); });
    EXPECT_EQ(refused, !c.readable);
    if (c.result == "UpToDate") {
      EXPECT_EQ(rig.after_run(), (std::vector<std::string>{"82:0", "85:0"}));
    } else {
      EXPECT_TRUE(rig.model.requests().empty());
    }
  }
}

// After the run: END and the bridge's restart on success; after a failure, the restart of whatever
// the run left held, unless the halves are to stay where they are.
TEST(UpdateOverCable, AfterTheRun) {
  struct Case {
    const char* name;
    RunScript script;
    std::function<void(UpdateOptions&)> options;
    std::string result;
    std::vector<Stamped> tail;  // events after the run's own
    std::vector<std::string> requests;
    uint16_t held_after;
    int pending = -1;  // with only BEGIN sent: the STATUS reads that still say Pending
  };
  const std::string rejected = "Rejected right: " + kRejected;
  const std::vector<std::string> end_and_reset = {"82:0", "85:0"};
  const Case cases[] = {
      {"up to date", {.outcome = UpdateOutcome::UpToDate}, {}, "UpToDate", {}, end_and_reset, 0},
      {"written, restart skipped", {.outcome = UpdateOutcome::Flashed}, [](auto& o) { o.skip_restart = true; },
       "Flashed", {{ev::RestartSkipped{}, 0}}, {"82:0"}, 0},
      {"failed, kept in the bootloader", {.hold = kLeftHeld | kRightHeld},
       [](auto& o) { o.keep_on_failure = true; }, rejected, {{ev::KeptInBootloader{}, 0}}, {},
       kLeftHeld | kRightHeld},
      {"failed holding nothing", {}, {}, rejected, {}, end_and_reset, 0},
      {"failed holding both", {.hold = kLeftHeld | kRightHeld}, {}, rejected, {},
       {"83:0", "81:2", "81:1", "84:0", "85:1", "82:0", "85:0"}, 0},
      {"failed holding the right half", {.hold = kRightHeld}, {}, rejected, {},
       {"83:0", "81:2", "81:1", "82:0", "85:0"}, 0},
      {"failed holding the left half", {.hold = kLeftHeld}, {}, rejected, {}, {"84:0", "85:1", "82:0", "85:0"}, 0},
      {"failed and cancelled", {.hold = kLeftHeld | kRightHeld, .cancel = true}, {},
       "Cancelled -: The update was cancelled.", {}, {"83:0", "81:2", "81:1", "84:0", "85:1", "82:0", "85:0"}, 0},
      {"failed with the session still opening", {.hold = kRightHeld, .begin_only = true}, {}, rejected, {},
       {"83:0", "82:0", "85:0"}, kRightHeld},
      {"failed with the session opening during the clean-up's wait", {.hold = kRightHeld, .begin_only = true}, {},
       rejected, {}, {"83:0", "81:2", "81:1", "82:0", "85:0"}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryRig rig;
    rig.keyboard_returns = false;
    rig.plug();
    if (c.options) c.options(rig.options);
    if (c.script.begin_only) rig.model.begin_outcomes({{c.pending}});
    EXPECT_EQ(rig.update(c.script), c.result);
    std::vector<Stamped> tail;
    for (auto e : rig.events)
      if (!std::holds_alternative<ev::Step>(e.event) && !std::holds_alternative<ev::Wait>(e.event) &&
          !std::holds_alternative<ev::WaitOver>(e.event))
        tail.push_back({e.event, 0});
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(rig.after_run(), c.requests);
    ASSERT_TRUE(rig.held);
    EXPECT_EQ(rig.held->held(), c.held_after);
    EXPECT_EQ(rig.model.half(2).resets, (c.requests.size() > 1 && c.requests[1] == "81:2") ? 1 : 0);
  }
}

// The clean-up's log: what it did and why it left a half alone.
TEST(UpdateOverCable, RestartLog) {
  struct Case {
    const char* name;
    RunScript script;
    std::vector<std::string> wired;  // dorn_update::wired lines from the clean-up on
  };
  const Case cases[] = {
      {"both held", {.hold = kLeftHeld | kRightHeld}, {"restarting what the run left in a bootloader"}},
      {"session still opening",
       {.hold = kRightHeld, .begin_only = true},
       {"restarting what the run left in a bootloader",
        "restart: no session holds the right half in MCUboot (Pending, right running its application)"}},
      {"cancelled", {.hold = kLeftHeld, .cancel = true},
       {"restarting what the run left in a bootloader",
        "cancelled; the run stopped on: " + kRejected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryRig rig;
    rig.keyboard_returns = false;
    rig.plug();
    if (c.script.begin_only) rig.model.begin_outcomes({{-1}});
    (void)rig.update(c.script);
    auto lines = log_lines("dorn_update::wired");
    const auto from = std::ranges::find(lines, "restarting what the run left in a bootloader");
    std::vector<std::string> tail(from, lines.end());
    // The bridge's own restart may or may not fail as it leaves the bus.
    std::erase_if(tail, [](const auto& l) { return l.starts_with("restart: the bootloader went down"); });
    EXPECT_EQ(tail, c.wired);
  }
}

// The keyboard's return after images were written: it must be on USB in its application and both
// halves must report their batteries.
TEST(UpdateOverCable, WaitingForTheKeyboard) {
  sim::HalfBattery silent;
  silent.reporting = false;
  const std::string both =
      "both halves answered: left BatteryReading { level: Some(80), charging: Some(false), usb: Some(false), "
      "source: Some(Nrf) }, right BatteryReading { level: Some(80), charging: Some(false), usb: Some(false), "
      "source: Some(Nrf) }";
  struct Case {
    const char* name;
    bool returns;
    bool left_silent, right_silent;  // until the wait has said so once
    std::string result;
    std::vector<std::string> wired;  // the wait's lines
  };
  const Case cases[] = {
      {"answers at once", true, false, false, "Flashed", {"no keyboard on USB yet", both}},
      {"the right half late", true, false, true, "Flashed",
       {"no keyboard on USB yet", "nothing from the right half yet", both}},
      {"both halves late", true, true, true, "Flashed",
       {"no keyboard on USB yet", "nothing from the left or the right half yet", both}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryRig rig;
    rig.plug();
    if (c.left_silent) rig.left = silent;
    if (c.right_silent) rig.right = silent;
    rig.at = [&](long long) {
      const auto lines = log_lines("dorn_update::wired");
      const bool said = std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("nothing from"); });
      if (rig.keyboard && said) {
        rig.keyboard->keyboard().set_left({});
        rig.keyboard->keyboard().set_right({});
      }
    };
    EXPECT_EQ(rig.update({.outcome = UpdateOutcome::Flashed}), c.result);
    std::vector<std::string> wired;
    for (const auto& line : log_lines("dorn_update::wired"))
      if (line.starts_with("no keyboard") || line.starts_with("nothing from") || line.starts_with("both halves"))
        wired.push_back(line);
    EXPECT_EQ(wired, c.wired);
    std::vector<dorn::update::UpdateEvent> events;
    for (const auto& e : rig.events) events.push_back(e.event);
    EXPECT_EQ(events, (std::vector<dorn::update::UpdateEvent>{
                          ev::Step{StepKind::Connecting}, ev::Step{StepKind::WaitingForKeyboard},
                          ev::Wait{WaitKind::KeyboardRestart}, ev::WaitOver{}}));
  }
}

TEST(UpdateOverCable, KeyboardNotBack) {
  EntryRig rig;
  rig.keyboard_returns = false;
  rig.plug();
  EXPECT_EQ(rig.update({.outcome = UpdateOutcome::Flashed}),
            "NotBackOnUsb -: The update was kept, but the keyboard did not restart.");
  EXPECT_EQ(rig.events, with(kConnecting, {{ev::Step{StepKind::WaitingForKeyboard}, 0},
                                           {ev::Wait{WaitKind::KeyboardRestart}, 0},
                                           {ev::WaitOver{}, 15000}}));
}

}  // namespace

namespace {

// The bridge's build in the log: its own version record, else the release its USB descriptor carries.
TEST(UpdateOverCable, BridgeBuildLog) {
  struct Case {
    const char* name;
    bool refuse_version;
    std::vector<std::string> lines;
    uint16_t release = 0x0100;  // the descriptor's bcdDevice
  };
  const std::string refused = "emberlok did not say which it is: the bootloader refused vendor request 0x92: it stalled";
  const Case cases[] = {
      {"from the bridge", false, {"emberlok 1.4.0 (a1b2c3d-dirty)"}},
      {"from the descriptor", true, {refused, "emberlok 1.0.0 (from its descriptor; no commit reported)"}},
      {"from the descriptor, two digits of major", true,
       {refused, "emberlok 12.3.4 (from its descriptor; no commit reported)"}, 0x1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryRig rig;
    rig.plug(true, c.release);
    if (c.refuse_version) rig.model.stall(0x92, -1);
    ASSERT_EQ(rig.update({.outcome = UpdateOutcome::UpToDate}), "UpToDate");
    std::vector<std::string> lines;
    for (const auto& line : log_lines("dorn_update::wired"))
      if (line.starts_with("emberlok")) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace

namespace {

// A whole update writing both halves, with the real cable run and an SMP board behind each half:
// every event the flash run sees, in order.
TEST(UpdateOverCable, BothHalvesWritten) {
  sim::SmpBoard left_board{"left"}, right_board{"right"};
  sim::Testbed tb;
  sim::EmberlokBridge model;
  auto node = std::make_unique<sim::UsbfsNode>(tb, sim::EmberlokBridge::spec(),
                                               sim::EmberlokBridge::descriptors(sim::EmberlokBridge::spec()), model);
  std::unique_ptr<sim::HidrawKeyboard> keyboard;
  wired_test::JumpClock clock{kKeyboardGrace};
  model.set_clock(&clock);
  {
    auto lock = model.lock();
    model.half(1).board = &left_board;
    model.half(2).board = &right_board;
  }
  std::atomic<bool> reset_self{false};
  model.on_reset_self([&] { reset_self = true; });
  clock.after_sleep = [&](base::SteadyTime) {
    if (!reset_self || keyboard) return;
    node->unplug();
    sim::UsbSpec usb;
    usb.devnum = 9;
    keyboard = std::make_unique<sim::HidrawKeyboard>(tb, sim::wireless_pellion(), usb);
  };
  Bundle bundle;
  bundle.name = "2.1.0";
  bundle.left_image = board_bridge_test::mcuboot_image({2, 1, 0}, 7, 0x11);
  bundle.right_image = board_bridge_test::mcuboot_image({2, 1, 0}, 7, 0x22);
  UpdateOptions options;
  options.clock = &clock;
  std::vector<UpdateEvent> events;
  std::mutex hid_lock;
  const auto result =
      update_over_cable(bundle, options, [&](const UpdateEvent& e) { events.push_back(e); }, hid_lock);
  model.on_reset_self(nullptr);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, UpdateOutcome::Flashed);
  const uint64_t right = bundle.right_image.size(), left = bundle.left_image.size();
  const std::vector<UpdateEvent> want = {
      ev::Step{StepKind::Connecting},
      ev::Step{StepKind::OpeningSession},
      ev::Step{StepKind::Writing, Half::Right},
      ev::ChipStarted{kChipRight},
      ev::Transfer{kChipRight, kTransferWriting, 0, right},
      ev::Transfer{kChipRight, kTransferWriting, right, right},
      ev::Transfer{kChipRight, kTransferComplete, 0, 0},
      ev::Step{StepKind::Writing, Half::Left},
      ev::ChipStarted{kChipLeft},
      ev::Transfer{kChipLeft, kTransferWriting, 0, left},
      ev::Transfer{kChipLeft, kTransferWriting, left, left},
      ev::Transfer{kChipLeft, kTransferComplete, 0, 0},
      ev::Step{StepKind::Verifying},
      ev::Wait{WaitKind::HalvesRestart},
      ev::Step{StepKind::Confirming},
      ev::Wait{WaitKind::Confirming},
      ev::WaitOver{},
      ev::Step{StepKind::Confirmed},
      ev::Step{StepKind::WaitingForKeyboard},
      ev::Wait{WaitKind::KeyboardRestart},
      ev::WaitOver{},
  };
  EXPECT_EQ(events, want);
}

}  // namespace
