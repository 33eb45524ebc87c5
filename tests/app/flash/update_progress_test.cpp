// A wireless update's progress in the flash run: the engine's events converted, the update record
// each sequence leaves (written out by hand), the activity-log entries and the events sent.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/flash/flash.h"
#include "app/flash/update_progress.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace ev = dorn::update::update_event;
namespace up = update_progress;
namespace fs = flash_state;
using base::LogLevel;
using base::json::dump_compact;
using base::json::to_json;
using dorn::update::RevertResult;
using dorn::update::StepKind;
using dorn::update::WaitKind;

// The device id put in the Updating state and passed to flash_run_progress; every log entry below
// is expected to carry it.
constexpr const char* kDevice = "ble:aa:bb";

// The flash run of a headless app, every event it sends heard in order.
struct ProgressApp {
  // setup_flash installs the flash run before the listener is attached; the listener captures the
  // shared Heard by value, so the record stays alive as long as the app holds the listener.
  ProgressApp() {
    setup_flash(app);
    app.listen([heard = heard](std::string_view name, const std::string& json) {
      // The mutex guards events between the listener and heard_events.
      std::lock_guard lock(heard->mutex);
      heard->events.emplace_back(std::string(name), json);
    });
  }
  // Events in the order the app sent them, each as its name and JSON payload.
  struct Heard {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
  };
  // Returns a copy taken under the lock, so callers can inspect it without holding the mutex.
  std::vector<std::pair<std::string, std::string>> heard_events() {
    std::lock_guard lock(heard->mutex);
    return heard->events;
  }
  // Puts the flash run straight into Updating with the given plan and planned steps;
  // flash_run_progress records into the run only while this state holds, as
  // OutsideAnUpdateOnlyLogsAndEmits shows.
  void start_update(UpdatePlan plan, std::vector<UpdateStep> planned) {
    DeviceInfo device;
    device.id = kDevice;
    device.friendly_name = "Wireless Pellion";
    UpdateRun run;
    run.plan = plan;
    run.steps = std::move(planned);
    app.state<FlashRun>().inner.lock()->state = fs::Updating{device, run};
  }
  // Reads the run back; std::get throws if the state has left Updating.
  UpdateRun run() { return std::get<fs::Updating>(app.state<FlashRun>().inner.lock()->state).run; }

  testing::TestApp t;
  framework::App app = t.app();
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
};

// A planned step not yet reached; half is set only for phases tied to one half.
UpdateStep pending(UpdatePhaseKind kind, std::optional<dorn::core::Half> half = std::nullopt) {
  return UpdateStep{UpdatePhase{kind, half}, StepStatus::Pending};
}

// An engine step event; half defaults to Left, and the conversion keeps it only for writing and
// restarting.
ev::Step step(StepKind kind, dorn::core::Half half = dorn::core::Half::Left) { return ev::Step{kind, half}; }

// A log entry reduced to what the table checks; device and detail are checked separately for every
// entry.
struct Line {
  LogLevel level;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Lets gtest print a Line as its level word and message when a comparison fails.
void PrintTo(const Line& l, std::ostream* os) { *os << base::level_word(l.level) << " " << l.message; }

// Each case starts a fresh update with a plan and planned steps, feeds engine events through a
// reporter, then checks the run record, the log lines and the sent event names. The step rows show
// how a step event lands: it takes the first still-pending planned step of its phase, marking the
// current step Done and pending steps before it Skipped; otherwise it is inserted, first if
// nothing has begun, else after the last begun step, so a phase that already ran gets a new entry.
TEST(UpdateProgress, SequencesLeaveTheRunLogAndEvents) {
  struct Case {
    std::string name;
    UpdatePlan plan;
    std::vector<UpdateStep> planned;
    std::vector<dorn::update::UpdateEvent> events;
    // The run record expected after all events, as compact JSON; a second revert for a half
    // replaces its entry in place, so Left stays first in the reverts row.
    std::string run;
    // Expected log lines: every step and wait is logged at Info, reverts and failed writes at
    // Warn, and WaitOver, chip starts and transfers log nothing.
    std::vector<Line> log;
    // Names of the sent events in order: each record change other than a transfer sends a full
    // flash-state, and the cable run's KeptInBootloader and RestartSkipped send nothing.
    std::vector<std::string> sent;
  };
  // The JSON opening and closing shared by the BluetoothBundle rows; force and outcome stay at
  // their defaults in every case.
  const std::string bundle = R"({"plan":"BluetoothBundle",)";
  const std::string tail = R"("force":false,"outcome":null})";
  // In the chip rows a Transfer is chip, phase, bytes and total. Chips join the record in the
  // order they first appear; a Complete transfer marks its chip Done, a Resetting one keeps it
  // Running, and both zero the bytes; a ChipStarted resets progress to Starting; chip index 7
  // lands on the right Nrf half. Transfers send only flash-update-progress, while chip starts and
  // failures send a full flash-state.
  const std::vector<Case> cases = {
      {"a planned step is reused, the ones before it skipped",
       UpdatePlan::BluetoothBundle,
       {pending(UpdatePhaseKind::Connecting), pending(UpdatePhaseKind::Reading), pending(UpdatePhaseKind::Declaring),
        pending(UpdatePhaseKind::Writing, dorn::core::Half::Right), pending(UpdatePhaseKind::Writing, dorn::core::Half::Left)},
       {step(StepKind::Connecting), step(StepKind::Declaring)},
       bundle + R"("steps":[{"phase":"Connecting","status":"Done"},{"phase":"Reading","status":"Skipped"},)"
                R"({"phase":"Declaring","status":"Current"},{"phase":{"Writing":"Right"},"status":"Pending"},)"
                R"({"phase":{"Writing":"Left"},"status":"Pending"}],"chips":[],"wait":null,"reverts":[],)" + tail,
       {{LogLevel::Info, "Connect over Bluetooth"}, {LogLevel::Info, "Announce the update to the keyboard"}},
       {"flash-state", "flash-state"}},
      {"a phase that ran gets a second entry",
       UpdatePlan::CableBundle,
       {},
       {step(StepKind::Connecting), step(StepKind::OpeningSession), step(StepKind::Connecting)},
       R"({"plan":"CableBundle","steps":[{"phase":"Connecting","status":"Done"},)"
       R"({"phase":"OpeningSession","status":"Done"},{"phase":"Connecting","status":"Current"}],)"
       R"("chips":[],"wait":null,"reverts":[],)" + tail,
       {{LogLevel::Info, "Find the keyboard in reset mode"},
        {LogLevel::Info, "Open the update on both halves"},
        {LogLevel::Info, "Find the keyboard in reset mode"}},
       {"flash-state", "flash-state", "flash-state"}},
      {"a new step goes first while all are planned",
       UpdatePlan::BluetoothBundle,
       {pending(UpdatePhaseKind::Reading), pending(UpdatePhaseKind::Verifying)},
       {step(StepKind::Connecting)},
       bundle + R"("steps":[{"phase":"Connecting","status":"Current"},{"phase":"Reading","status":"Pending"},)"
                R"({"phase":"Verifying","status":"Pending"}],"chips":[],"wait":null,"reverts":[],)" + tail,
       {{LogLevel::Info, "Connect over Bluetooth"}},
       {"flash-state"}},
      {"a new step goes after the last one begun",
       UpdatePlan::BluetoothBundle,
       {pending(UpdatePhaseKind::Connecting), pending(UpdatePhaseKind::Confirming)},
       {step(StepKind::Connecting), step(StepKind::Restarting, dorn::core::Half::Right)},
       bundle + R"("steps":[{"phase":"Connecting","status":"Done"},{"phase":{"Restarting":"Right"},"status":"Current"},)"
                R"({"phase":"Confirming","status":"Pending"}],"chips":[],"wait":null,"reverts":[],)" + tail,
       {{LogLevel::Info, "Connect over Bluetooth"}, {LogLevel::Info, "Restart the right half"}},
       {"flash-state", "flash-state"}},
      {"the halves' writes are separate steps; the keyboard's firmware is written",
       UpdatePlan::BluetoothKeyboard,
       {pending(UpdatePhaseKind::Writing, dorn::core::Half::Left), pending(UpdatePhaseKind::Writing, dorn::core::Half::Right)},
       {step(StepKind::Writing, dorn::core::Half::Right), step(StepKind::Writing, dorn::core::Half::Left)},
       R"({"plan":"BluetoothKeyboard","steps":[{"phase":{"Writing":"Left"},"status":"Skipped"},)"
       R"({"phase":{"Writing":"Right"},"status":"Done"},{"phase":{"Writing":"Left"},"status":"Current"}],)"
       R"("chips":[],"wait":null,"reverts":[],)" + tail,
       {{LogLevel::Info, "Write the keyboard firmware"}, {LogLevel::Info, "Write the keyboard firmware"}},
       {"flash-state", "flash-state"}},
      {"transfers move the chips; only a failed write is logged",
       UpdatePlan::BluetoothBundle,
       {},
       {ev::ChipStarted{1}, ev::Transfer{1, 0, 0, 4096}, ev::Transfer{1, 1, 2048, 4096}, ev::Transfer{1, 3, 4096, 4096},
        ev::Transfer{2, 1, 10, 20}, ev::ChipFailed{0}},
       bundle + R"("steps":[],"chips":[)"
                R"({"chip":{"Nrf":"Right"},"status":"Done","progress":{"phase":"Complete","bytes":0,"total":0}},)"
                R"({"chip":"Stm32","status":"Running","progress":{"phase":"Writing","bytes":10,"total":20}},)"
                R"({"chip":{"Nrf":"Left"},"status":"Failed","progress":{"phase":"Starting","bytes":0,"total":0}}],)"
                R"("wait":null,"reverts":[],)" + tail,
       {{LogLevel::Warn, "Left half wireless: the write failed"}},
       {"flash-state", "flash-update-progress", "flash-update-progress", "flash-update-progress",
        "flash-update-progress", "flash-state"}},
      {"a started chip starts over; a resetting chip still runs",
       UpdatePlan::BluetoothKeyboard,
       {},
       {ev::Transfer{2, 1, 5, 9}, ev::ChipStarted{2}, ev::Transfer{7, 2, 3, 4}, ev::ChipFailed{2}},
       R"({"plan":"BluetoothKeyboard","steps":[],"chips":[)"
       R"({"chip":"Stm32","status":"Failed","progress":{"phase":"Starting","bytes":0,"total":0}},)"
       R"({"chip":{"Nrf":"Right"},"status":"Running","progress":{"phase":"Resetting","bytes":0,"total":0}}],)"
       R"("wait":null,"reverts":[],)" + tail,
       {{LogLevel::Warn, "Keyboard firmware: the write failed"}},
       {"flash-update-progress", "flash-state", "flash-update-progress", "flash-state"}},
      {"waits come and go",
       UpdatePlan::BluetoothBundle,
       {},
       {ev::Wait{WaitKind::RightHalfCable}, ev::WaitOver{}, ev::Wait{WaitKind::ConnectingRight}},
       bundle + R"("steps":[],"chips":[],"wait":{"wait":{"Connecting":"Right"},)"
                R"("message":"Connecting to the right half over Bluetooth..."},"reverts":[],)" + tail,
       {{LogLevel::Info, "Waiting for the right half. Check the cable between the halves..."},
        {LogLevel::Info, "Connecting to the right half over Bluetooth..."}},
       {"flash-state", "flash-state", "flash-state"}},
      {"a second revert of a half replaces the first",
       UpdatePlan::BluetoothBundle,
       {},
       {ev::Revert{dorn::core::Half::Left, RevertResult{RevertResult::Kind::Unreachable, ""}},
        ev::Revert{dorn::core::Half::Right, RevertResult{RevertResult::Kind::Restarting, ""}},
        ev::Revert{dorn::core::Half::Left, RevertResult{RevertResult::Kind::Failed, "no answer"}}},
       bundle + R"("steps":[],"chips":[],"wait":null,"reverts":[["Left",{"Failed":"no answer"}],)"
                R"(["Right","Restarting"]],)" + tail,
       {{LogLevel::Warn, "Left half could not be reached"},
        {LogLevel::Warn, "Right half restarting on its previous firmware"},
        {LogLevel::Warn, "Left half could not be restarted (no answer)"}},
       {"flash-state", "flash-state", "flash-state"}},
      {"the cable run's own endings never reach the flash run",
       UpdatePlan::CableBundle,
       {},
       {ev::KeptInBootloader{}, ev::RestartSkipped{}},
       R"({"plan":"CableBundle","steps":[],"chips":[],"wait":null,"reverts":[],)" + tail,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per case, so no state or heard event carries over.
    ProgressApp a;
    a.start_update(c.plan, c.planned);
    const auto seq = testing::last_seq();
    // As a run sends them: through its reporter.
    dorn::update::ProgressReporter reporter(flash_run_progress(a.app, c.plan, kDevice));
    // Events are reported one at a time in the table's order; the step and chip rules depend on
    // that order.
    for (const auto& e : c.events) reporter.report(e);

    // Compared as compact JSON, so field order and the encoding of phases with a half are checked
    // too.
    EXPECT_EQ(dump_compact(to_json(a.run())), c.run);
    std::vector<Line> log;
    for (const auto& entry : testing::entries_since(seq, "corvane::update")) {
      log.push_back(Line{entry.level, entry.message});
      // Every entry names the device passed to flash_run_progress and carries no detail.
      EXPECT_EQ(entry.device, kDevice);
      EXPECT_FALSE(entry.detail);
    }
    EXPECT_EQ(log, c.log);
    auto heard = a.heard_events();
    std::vector<std::string> names;
    for (const auto& [name, payload] : heard) names.push_back(name);
    EXPECT_EQ(names, c.sent);
    // Each "flash-state" carries the whole state as it then stood; the last one the run above.
    for (auto it = heard.rbegin(); it != heard.rend(); ++it) {
      if (it->first != "flash-state") continue;
      EXPECT_NE(it->second.find(R"("run":)" + c.run + "}},"), std::string::npos) << it->second;
      break;
    }
  }
}

// report_progress takes a chip index and a phase, bytes and total triple, and sends one
// flash-update-progress payload per call without logging. Chip 9 lands on the right Nrf half, and
// the Resetting and Complete phases zero their bytes.
TEST(UpdateProgress, ByteProgressSendsItsOwnPayload) {
  ProgressApp a;
  a.start_update(UpdatePlan::BluetoothBundle, {});
  dorn::update::ProgressCell cell(flash_run_progress(a.app, UpdatePlan::BluetoothBundle, kDevice));
  const auto seq = testing::last_seq();
  dorn::update::report_progress(cell, 0, {0, 512, 8192});
  dorn::update::report_progress(cell, 1, {1, 4096, 8192});
  dorn::update::report_progress(cell, 2, {2, 1, 1});
  dorn::update::report_progress(cell, 9, {3, 8192, 8192});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"flash-update-progress", R"({"Transfer":[{"Nrf":"Left"},{"phase":"Erasing","bytes":512,"total":8192}]})"},
      {"flash-update-progress", R"({"Transfer":[{"Nrf":"Right"},{"phase":"Writing","bytes":4096,"total":8192}]})"},
      {"flash-update-progress", R"({"Transfer":["Stm32",{"phase":"Resetting","bytes":0,"total":0}]})"},
      {"flash-update-progress", R"({"Transfer":[{"Nrf":"Right"},{"phase":"Complete","bytes":0,"total":0}]})"},
  };
  EXPECT_EQ(a.heard_events(), want);
  EXPECT_TRUE(testing::entries_since(seq, "corvane::update").empty());
  // No snapshot was taken: the revision did not move.
  EXPECT_EQ(a.app.state<FlashRun>().inner.lock()->revision, 0u);
}

// With the flash run in any state other than Updating, the callback leaves the state untouched,
// yet still logs each event's text under the given plan and sends the same event names as during
// an update.
TEST(UpdateProgress, OutsideAnUpdateOnlyLogsAndEmits) {
  const std::vector<dorn::update::UpdateEvent> events = {step(StepKind::Reading), ev::Wait{WaitKind::Bootloader}, ev::ChipStarted{2},
                                           ev::Transfer{2, 1, 1, 2}, ev::ChipFailed{2},
                                           ev::Revert{dorn::core::Half::Right, RevertResult{}}};
  // Covers an idle, a finished and both ended-update states; Updated and UpdateFailed hold a run,
  // and the equality check below shows it is not written to.
  const std::vector<FlashState> states = {fs::SelectingFirmware{}, fs::Complete{}, fs::Updated{UpdateRun{}},
                                          fs::UpdateFailed{UpdateRun{}, UpdateFailure{}}};
  for (const auto& state : states) {
    // Traced by the variant index, since the states have no readable name here.
    SCOPED_TRACE(state.index());
    ProgressApp a;
    a.app.state<FlashRun>().inner.lock()->state = state;
    const auto seq = testing::last_seq();
    auto callback = flash_run_progress(a.app, UpdatePlan::CableBundle, kDevice);
    // Called directly rather than through a reporter, so the callback itself converts the engine
    // events.
    for (const auto& e : events) callback(e);
    EXPECT_EQ(a.app.state<FlashRun>().inner.lock()->state, state);
    std::vector<std::string> log;
    for (const auto& entry : testing::entries_since(seq, "corvane::update")) log.push_back(entry.message);
    // Four of the six events are logged, since chip starts and transfers never are; the default
    // RevertResult gets the "could not be reached" text.
    EXPECT_EQ(log, (std::vector<std::string>{"Read what each half is running", "Waiting for keyboard in bootloader mode...",
                                             "Keyboard firmware: the write failed", "Right half could not be reached"}));
    std::vector<std::string> names;
    for (const auto& [name, payload] : a.heard_events()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"flash-state", "flash-state", "flash-state", "flash-update-progress",
                                               "flash-state", "flash-state"}));
  }
}

// Each engine event against the progress it converts to, or nullopt where it is dropped: step byte
// 12, wait kind 9, transfer phase 4 and the cable run's own endings. Chip 0 is the left Nrf half,
// 1 the right, 2 the Stm32, and 3 and 255 both fall back to the right Nrf half. Resetting and
// Complete transfers zero their bytes, and a Restarting revert drops its empty text.
TEST(UpdateProgress, EngineEventsConvert) {
  struct Case {
    dorn::update::UpdateEvent event;
    std::optional<UpdateProgress> progress;
  };
  const Case cases[] = {
      // Every step the engine names, by its byte; only writing and restarting keep their half.
      {step(static_cast<StepKind>(0), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::Connecting}}},
      {step(static_cast<StepKind>(1), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::Reading}}},
      {step(static_cast<StepKind>(2), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::OpeningSession}}},
      {step(static_cast<StepKind>(3), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::Declaring}}},
      {step(static_cast<StepKind>(4), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::Writing, dorn::core::Half::Right}}},
      {step(static_cast<StepKind>(5), dorn::core::Half::Left), up::Step{UpdatePhase{UpdatePhaseKind::Restarting, dorn::core::Half::Left}}},
      {step(static_cast<StepKind>(6), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::WaitingForRight}}},
      {step(static_cast<StepKind>(7), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::Verifying}}},
      {step(static_cast<StepKind>(8), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::Confirming}}},
      {step(static_cast<StepKind>(9), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::Confirmed}}},
      {step(static_cast<StepKind>(10), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::Reverting}}},
      {step(static_cast<StepKind>(11), dorn::core::Half::Right), up::Step{UpdatePhase{UpdatePhaseKind::WaitingForKeyboard}}},
      {step(static_cast<StepKind>(12)), std::nullopt},
      {ev::Wait{WaitKind::ConnectingLeft},
       up::Wait{UpdateWait{UpdateWaitKind::Connecting, dorn::core::Half::Left}, "Connecting over Bluetooth..."}},
      {ev::Wait{WaitKind::KeyboardRestart},
       up::Wait{UpdateWait{UpdateWaitKind::KeyboardRestart}, "Waiting for the keyboard to restart..."}},
      {ev::Wait{static_cast<WaitKind>(9)}, std::nullopt},
      {ev::WaitOver{}, up::WaitOver{}},
      {ev::ChipStarted{0}, up::ChipStarted{Chip{ChipKind::Nrf, dorn::core::Half::Left}}},
      {ev::ChipStarted{1}, up::ChipStarted{Chip{ChipKind::Nrf, dorn::core::Half::Right}}},
      {ev::ChipStarted{2}, up::ChipStarted{Chip{ChipKind::Stm32}}},
      {ev::ChipFailed{3}, up::ChipFailed{Chip{ChipKind::Nrf, dorn::core::Half::Right}}},
      {ev::ChipFailed{255}, up::ChipFailed{Chip{ChipKind::Nrf, dorn::core::Half::Right}}},
      {ev::Transfer{2, 0, 7, 9}, up::Transfer{Chip{ChipKind::Stm32}, dorn::core::FlashProgress{dorn::core::FlashPhase::Erasing, 7, 9}}},
      {ev::Transfer{2, 1, 7, 9}, up::Transfer{Chip{ChipKind::Stm32}, dorn::core::FlashProgress{dorn::core::FlashPhase::Writing, 7, 9}}},
      {ev::Transfer{2, 2, 7, 9}, up::Transfer{Chip{ChipKind::Stm32}, dorn::core::FlashProgress{dorn::core::FlashPhase::Resetting, 0, 0}}},
      {ev::Transfer{2, 3, 7, 9}, up::Transfer{Chip{ChipKind::Stm32}, dorn::core::FlashProgress{dorn::core::FlashPhase::Complete, 0, 0}}},
      {ev::Transfer{2, 4, 7, 9}, std::nullopt},
      {ev::Revert{dorn::core::Half::Right, RevertResult{RevertResult::Kind::Failed, "x"}},
       up::Revert{dorn::core::Half::Right, RevertStep{RevertStep::Kind::Failed, "x"}}},
      {ev::Revert{dorn::core::Half::Left, RevertResult{RevertResult::Kind::Restarting, ""}},
       up::Revert{dorn::core::Half::Left, RevertStep{RevertStep::Kind::Restarting}}},
      {ev::KeptInBootloader{}, std::nullopt},
      {ev::RestartSkipped{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Traced by the event's tag as a number.
    SCOPED_TRACE(::testing::PrintToString(static_cast<int>(dorn::update::event_tag(c.event))));
    EXPECT_EQ(progress_text(c.event), c.progress);
  }
  // The callback hands on exactly what the conversion gives.
  std::vector<UpdateProgress> handed;
  // A ProgressCallback built from a progress handler also accepts engine events, converting each
  // and passing on only those that give a progress.
  ProgressCallback callback([&](const UpdateProgress& p) { handed.push_back(p); });
  for (const auto& c : cases) callback(c.event);
  std::vector<UpdateProgress> want;
  for (const auto& c : cases)
    if (c.progress) want.push_back(*c.progress);
  // Same order as the table, with the dropped events left out.
  EXPECT_EQ(handed, want);
}

// Cable plan texts name every phase; the Bluetooth plans override only some, with an empty column
// standing for the cable text, and the keyboard plan uses one writing text for both halves.
TEST(UpdateProgress, StepTextsFollowThePlan) {
  struct Case {
    UpdatePhase phase;
    std::string cable, bundle, keyboard;
  };
  const Case cases[] = {
      {{UpdatePhaseKind::Connecting}, "Find the keyboard in reset mode", "Connect over Bluetooth", "Connect over Bluetooth"},
      {{UpdatePhaseKind::Reading}, "Read what each half is running", "", ""},
      {{UpdatePhaseKind::OpeningSession}, "Open the update on both halves", "", ""},
      {{UpdatePhaseKind::Declaring}, "Announce the update to the keyboard", "", ""},
      {{UpdatePhaseKind::Writing, dorn::core::Half::Left}, "Write the left half", "Write the left half", "Write the keyboard firmware"},
      {{UpdatePhaseKind::Writing, dorn::core::Half::Right}, "Write the right half", "Write the right half", "Write the keyboard firmware"},
      {{UpdatePhaseKind::Restarting, dorn::core::Half::Left}, "Restart the left half", "", ""},
      {{UpdatePhaseKind::Restarting, dorn::core::Half::Right}, "Restart the right half", "", ""},
      {{UpdatePhaseKind::WaitingForRight}, "Wait for the right half to come back", "", ""},
      {{UpdatePhaseKind::Verifying}, "Check both halves came back on the update", "", ""},
      {{UpdatePhaseKind::Confirming}, "Keep the new firmware on both halves", "", ""},
      {{UpdatePhaseKind::Confirmed}, "New firmware kept", "", ""},
      {{UpdatePhaseKind::Reverting}, "Put the previous firmware back", "", ""},
      {{UpdatePhaseKind::WaitingForKeyboard}, "Wait for the keyboard to restart", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cable);
    // An empty text: the same for every plan.
    EXPECT_EQ(phase_text(c.phase, UpdatePlan::CableBundle), c.cable);
    EXPECT_EQ(phase_text(c.phase, UpdatePlan::BluetoothBundle), c.bundle.empty() ? c.cable : c.bundle);
    EXPECT_EQ(phase_text(c.phase, UpdatePlan::BluetoothKeyboard), c.keyboard.empty() ? c.cable : c.keyboard);
  }
  // The wait kinds not met in the event rows above, each with its own message.
  const std::pair<UpdateWait, std::string> waits[] = {
      {{UpdateWaitKind::RightRestart}, "Waiting for the right half to restart..."},
      {{UpdateWaitKind::HalvesRestart}, "Waiting for the halves to restart..."},
      {{UpdateWaitKind::Confirming}, "Confirming both halves..."},
      {{UpdateWaitKind::RightHalf}, "Waiting for the right half..."},
  };
  for (const auto& [wait, text] : waits) EXPECT_EQ(wait_text(wait), text);
}

}  // namespace
}  // namespace corvane
