// A wireless update's progress: the engine's events converted, logged, kept in the flash run's
// update record and announced.
#include "app/flash/update_progress.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/flash/flash.h"
#include "base/activity_log.h"
#include "base/overload.h"

namespace corvane {
namespace {

namespace ev = dorn::update::update_event;
namespace up = update_progress;
using dorn::update::StepKind;
using dorn::update::WaitKind;


// Only Left reads "left"; any other half value reads "right".
std::string_view half_word(dorn::core::Half half) { return half == dorn::core::Half::Left ? "left" : "right"; }

// The engine's chip byte: the two radios and the STM32; an unknown byte counts as the right radio.
Chip chip_of(uint8_t chip) {
  if (chip == dorn::update::kChipLeft) return Chip{ChipKind::Nrf, dorn::core::Half::Left};
  if (chip == dorn::update::kChipStm32) return Chip{ChipKind::Stm32, std::nullopt};
  return Chip{ChipKind::Nrf, dorn::core::Half::Right};
}

std::optional<UpdatePhaseKind> phase_kind(StepKind step) {
  switch (step) {
    case StepKind::Connecting: return UpdatePhaseKind::Connecting;
    case StepKind::Reading: return UpdatePhaseKind::Reading;
    case StepKind::OpeningSession: return UpdatePhaseKind::OpeningSession;
    case StepKind::Declaring: return UpdatePhaseKind::Declaring;
    case StepKind::Writing: return UpdatePhaseKind::Writing;
    case StepKind::Restarting: return UpdatePhaseKind::Restarting;
    case StepKind::WaitingForRight: return UpdatePhaseKind::WaitingForRight;
    case StepKind::Verifying: return UpdatePhaseKind::Verifying;
    case StepKind::Confirming: return UpdatePhaseKind::Confirming;
    case StepKind::Confirmed: return UpdatePhaseKind::Confirmed;
    case StepKind::Reverting: return UpdatePhaseKind::Reverting;
    case StepKind::WaitingForKeyboard: return UpdatePhaseKind::WaitingForKeyboard;
  }
  // Reached only for a step value outside the enumerators above; progress_text then drops the
  // event.
  return std::nullopt;
}

std::optional<UpdatePhase> phase_of(const ev::Step& step) {
  auto kind = phase_kind(step.step);
  if (!kind) return std::nullopt;
  UpdatePhase phase{*kind, std::nullopt};
  // Only Writing and Restarting keep the event's half, so every other phase compares equal to its
  // planned step in enter_step. For example, a Verifying step that arrives with a half still
  // matches the plan's half-less Verifying entry.
  if (*kind == UpdatePhaseKind::Writing || *kind == UpdatePhaseKind::Restarting) phase.half = step.half;
  return phase;
}

std::optional<UpdateWait> wait_of(WaitKind wait) {
  switch (wait) {
    case WaitKind::ConnectingLeft: return UpdateWait{UpdateWaitKind::Connecting, dorn::core::Half::Left};
    case WaitKind::ConnectingRight: return UpdateWait{UpdateWaitKind::Connecting, dorn::core::Half::Right};
    case WaitKind::RightRestart: return UpdateWait{UpdateWaitKind::RightRestart, std::nullopt};
    case WaitKind::HalvesRestart: return UpdateWait{UpdateWaitKind::HalvesRestart, std::nullopt};
    case WaitKind::Confirming: return UpdateWait{UpdateWaitKind::Confirming, std::nullopt};
    case WaitKind::Bootloader: return UpdateWait{UpdateWaitKind::Bootloader, std::nullopt};
    case WaitKind::RightHalf: return UpdateWait{UpdateWaitKind::RightHalf, std::nullopt};
    case WaitKind::RightHalfCable: return UpdateWait{UpdateWaitKind::RightHalfCable, std::nullopt};
    case WaitKind::KeyboardRestart: return UpdateWait{UpdateWaitKind::KeyboardRestart, std::nullopt};
  }
  // Reached only for a wait value outside the enumerators; the Wait event is then dropped.
  return std::nullopt;
}

// Erasing and Writing carry the engine's byte counts, Resetting and Complete carry 0 of 0, and any
// other phase byte gives nothing, so that Transfer never reaches the run.
std::optional<dorn::core::FlashProgress> progress_of(const ev::Transfer& t) {
  switch (t.phase) {
    case dorn::update::kTransferErasing: return dorn::core::FlashProgress{dorn::core::FlashPhase::Erasing, t.bytes, t.total};
    case dorn::update::kTransferWriting: return dorn::core::FlashProgress{dorn::core::FlashPhase::Writing, t.bytes, t.total};
    case dorn::update::kTransferResetting: return dorn::core::FlashProgress{dorn::core::FlashPhase::Resetting, 0, 0};
    case dorn::update::kTransferComplete: return dorn::core::FlashProgress{dorn::core::FlashPhase::Complete, 0, 0};
    default: return std::nullopt;
  }
}

// Only a Failed revert keeps the engine's failure text; Unreachable and Restarting get an empty
// one.
RevertStep revert_step_of(const dorn::update::RevertResult& r) {
  using K = dorn::update::RevertResult::Kind;
  switch (r.kind) {
    case K::Unreachable: return RevertStep{RevertStep::Kind::Unreachable, {}};
    case K::Restarting: return RevertStep{RevertStep::Kind::Restarting, {}};
    case K::Failed: break;
  }
  return RevertStep{RevertStep::Kind::Failed, r.failure};
}

// The entry an event adds to the activity log, if any.
std::optional<std::pair<base::LogLevel, std::string>> log_line(const UpdateProgress& progress, UpdatePlan plan) {
  using Line = std::optional<std::pair<base::LogLevel, std::string>>;
  // Steps, waits, failed writes and reverts each give one line. WaitOver, ChipStarted and Transfer
  // fall to the catch-all and are not logged, so byte progress adds nothing to the activity log.
  return std::visit(
      base::Overload{
          [&](const up::Step& s) -> Line { return std::pair{base::LogLevel::Info, phase_text(s.phase, plan)}; },
          [](const up::Wait& w) -> Line { return std::pair{base::LogLevel::Info, w.text}; },
          [](const up::ChipFailed& c) -> Line {
            return std::pair{base::LogLevel::Warn, fmt::format("{}: the write failed", chip_label(c.chip))};
          },
          [](const up::Revert& r) -> Line {
            // The half word is capitalised here, unlike half_word; for example, a left unreachable
            // revert reads "Left half could not be reached".
            return std::pair{base::LogLevel::Warn, fmt::format("{} half {}", r.half == dorn::core::Half::Left ? "Left" : "Right",
                                                               revert_text(r.step))};
          },
          [](const auto&) -> Line { return std::nullopt; },
      },
      progress);
}

// Moves the checklist on to `phase`. The step that was Current becomes Done, the matching Pending
// step or a new entry becomes Current, and any Pending step before it becomes Skipped.
void enter_step(UpdateRun& run, const UpdatePhase& phase) {
  auto& steps = run.steps;
  for (auto& s : steps)
    if (s.status == StepStatus::Current) s.status = StepStatus::Done;
  // The half is set only for Writing and Restarting, so equal phases are the same step.
  auto found = std::ranges::find_if(steps, [&](const UpdateStep& s) { return s.phase == phase; });
  size_t at = 0;
  // A matching entry that has already begun (Done, Skipped or Failed) is not reused; that phase
  // takes the else branch and gets a fresh entry.
  if (found != steps.end() && found->status == StepStatus::Pending) {
    at = static_cast<size_t>(found - steps.begin());
  } else {
    // Right after the last step that has begun, so a phase that comes round again gets its own entry.
    auto begun = std::ranges::find_if(steps.rbegin(), steps.rend(),
                                      [](const UpdateStep& s) { return s.status != StepStatus::Pending; });
    // rend() - begun is the index just past the last begun step, or 0 when none has begun. For
    // example, with [Done, Done, Pending, Pending], begun stops at index 1, so at is 2 and the new
    // entry goes before the two pending ones.
    at = static_cast<size_t>(steps.rend() - begun);
    steps.insert(steps.begin() + static_cast<ptrdiff_t>(at), UpdateStep{phase, StepStatus::Pending});
  }
  // Planned steps the run moved past without reaching them are shown as Skipped.
  for (size_t i = 0; i < at; ++i)
    if (steps[i].status == StepStatus::Pending) steps[i].status = StepStatus::Skipped;
  // `at` always indexes a real entry: either the found step or the one just inserted.
  steps[at].status = StepStatus::Current;
}

// A chip is matched by kind and half. A chip the plan did not list is appended as Waiting with
// default progress and then updated by the caller.
ChipTransfer& chip_transfer(UpdateRun& run, const Chip& chip) {
  auto found = std::ranges::find_if(run.chips, [&](const ChipTransfer& c) { return c.chip == chip; });
  if (found != run.chips.end()) return *found;
  return run.chips.emplace_back(ChipTransfer{chip, TransferStatus::Waiting, dorn::core::FlashProgress{}});
}

}  // namespace

// Writing names a half in both bundle plans, but not in BluetoothKeyboard, which writes one
// firmware. A missing half reads as left.
std::string phase_text(const UpdatePhase& phase, UpdatePlan plan) {
  switch (phase.kind) {
    case UpdatePhaseKind::Connecting:
      return plan == UpdatePlan::CableBundle ? "Find the keyboard in reset mode" : "Connect over Bluetooth";
    case UpdatePhaseKind::Reading: return "Read what each half is running";
    case UpdatePhaseKind::OpeningSession: return "Open the update on both halves";
    case UpdatePhaseKind::Declaring: return "Announce the update to the keyboard";
    case UpdatePhaseKind::Writing:
      if (plan == UpdatePlan::BluetoothKeyboard) return "Write the keyboard firmware";
      return fmt::format("Write the {} half", half_word(phase.half.value_or(dorn::core::Half::Left)));
    case UpdatePhaseKind::Restarting:
      return fmt::format("Restart the {} half", half_word(phase.half.value_or(dorn::core::Half::Left)));
    case UpdatePhaseKind::WaitingForRight: return "Wait for the right half to come back";
    case UpdatePhaseKind::Verifying: return "Check both halves came back on the update";
    case UpdatePhaseKind::Confirming: return "Keep the new firmware on both halves";
    case UpdatePhaseKind::Confirmed: return "New firmware kept";
    case UpdatePhaseKind::Reverting: return "Put the previous firmware back";
    case UpdatePhaseKind::WaitingForKeyboard: return "Wait for the keyboard to restart";
  }
  // Reached only for a phase value outside the enumerators; the text is then empty.
  return {};
}

// Only a Connecting wait for the right half names that half; the left half and no half share the
// plain text.
std::string_view wait_text(const UpdateWait& wait) {
  switch (wait.kind) {
    case UpdateWaitKind::Connecting:
      return wait.half == dorn::core::Half::Right ? "Connecting to the right half over Bluetooth..." : "Connecting over Bluetooth...";
    case UpdateWaitKind::RightRestart: return "Waiting for the right half to restart...";
    case UpdateWaitKind::HalvesRestart: return "Waiting for the halves to restart...";
    case UpdateWaitKind::Confirming: return "Confirming both halves...";
    case UpdateWaitKind::Bootloader: return "Waiting for keyboard in bootloader mode...";
    case UpdateWaitKind::RightHalf: return "Waiting for the right half...";
    case UpdateWaitKind::RightHalfCable: return "Waiting for the right half. Check the cable between the halves...";
    case UpdateWaitKind::KeyboardRestart: return "Waiting for the keyboard to restart...";
  }
  return {};
}

// Every Nrf chip whose half is not Right is labelled as the left half.
std::string_view chip_label(const Chip& chip) {
  if (chip.kind == ChipKind::Stm32) return "Keyboard firmware";
  return chip.half == dorn::core::Half::Right ? "Right half wireless" : "Left half wireless";
}

// Failed puts the engine's failure text in parentheses after the fixed words.
std::string revert_text(const RevertStep& step) {
  switch (step.kind) {
    case RevertStep::Kind::Unreachable: return "could not be reached";
    case RevertStep::Kind::Restarting: return "restarting on its previous firmware";
    case RevertStep::Kind::Failed: break;
  }
  return fmt::format("could not be restarted ({})", step.failure);
}

// Drops the cable run's own endings (KeptInBootloader, RestartSkipped) and any step, wait or
// transfer value outside the tables above. Of all the kinds, only Wait gains text here.
std::optional<UpdateProgress> progress_text(const dorn::update::UpdateEvent& event) {
  using Out = std::optional<UpdateProgress>;
  return std::visit(
      base::Overload{
          [](const ev::Step& s) -> Out {
            auto phase = phase_of(s);
            if (!phase) return std::nullopt;
            return up::Step{*phase};
          },
          [](const ev::Wait& w) -> Out {
            auto wait = wait_of(w.wait);
            if (!wait) return std::nullopt;
            return up::Wait{*wait, std::string(wait_text(*wait))};
          },
          [](const ev::WaitOver&) -> Out { return up::WaitOver{}; },
          [](const ev::ChipStarted& c) -> Out { return up::ChipStarted{chip_of(c.chip)}; },
          [](const ev::Transfer& t) -> Out {
            auto progress = progress_of(t);
            if (!progress) return std::nullopt;
            return up::Transfer{chip_of(t.chip), *progress};
          },
          [](const ev::ChipFailed& c) -> Out { return up::ChipFailed{chip_of(c.chip)}; },
          [](const ev::Revert& r) -> Out { return up::Revert{r.half, revert_step_of(r.result)}; },
          [](const ev::KeptInBootloader&) -> Out { return std::nullopt; },
          [](const ev::RestartSkipped&) -> Out { return std::nullopt; },
      },
      event);
}

// An event that converts to nothing is ignored, and so is a callback whose handler is empty.
void ProgressCallback::operator()(const dorn::update::UpdateEvent& event) const {
  auto progress = progress_text(event);
  if (progress && handler_) handler_(*progress);
}

// Each wait replaces the previous note. ChipStarted resets the chip's bytes to Starting 0 of 0.
void apply_update_progress(UpdateRun& run, const UpdateProgress& progress) {
  std::visit(base::Overload{
                 [&](const up::Step& s) { enter_step(run, s.phase); },
                 [&](const up::Wait& w) { run.wait = WaitNote{w.wait, w.text}; },
                 [&](const up::WaitOver&) { run.wait.reset(); },
                 [&](const up::ChipStarted& c) {
                   auto& t = chip_transfer(run, c.chip);
                   t.status = TransferStatus::Running;
                   t.progress = dorn::core::FlashProgress{dorn::core::FlashPhase::Starting, 0, 0};
                 },
                 [&](const up::Transfer& p) {
                   auto& t = chip_transfer(run, p.chip);
                   t.progress = p.progress;
                   // Only a Complete phase gives Done; every other transfer phase sets Running.
                   t.status = p.progress.phase == dorn::core::FlashPhase::Complete ? TransferStatus::Done : TransferStatus::Running;
                 },
                 [&](const up::ChipFailed& c) { chip_transfer(run, c.chip).status = TransferStatus::Failed; },
                 [&](const up::Revert& r) {
                   // One entry per half: a later revert result for the same half replaces the
                   // earlier step instead of adding a second entry.
                   auto found = std::ranges::find_if(run.reverts, [&](const Revert& e) { return e.half == r.half; });
                   if (found != run.reverts.end())
                     found->step = r.step;
                   else
                     run.reverts.push_back(Revert{r.half, r.step});
                 },
             },
             progress);
}

void on_update_progress(const framework::App& app, UpdatePlan plan, const DeviceId& device,
                        const UpdateProgress& progress) {
  if (auto line = log_line(progress, plan)) {
    auto entry = base::new_log_entry(line->first, kUpdateLog, line->second);
    entry.device = device;
    base::push_log_entry(std::move(entry));
  }
  {
    // The lock lives only in this block, so the event below is sent with no lock held.
    auto f = app.state<FlashRun>().inner.lock();
    // Outside Updating, for example once the run has ended, the change is dropped, but the log
    // line and the emission still happen.
    if (auto* updating = std::get_if<flash_state::Updating>(&f->state)) apply_update_progress(updating->run, progress);
  }
  // Byte progress stays light: the small payload, not the whole state.
  if (auto* transfer = std::get_if<up::Transfer>(&progress))
    send_event(app, "flash-update-progress", base::json::to_json(*transfer));
  else
    emit_flash_state(app);
}

// The device id is moved into the closure and the plan is copied, so the callback can be handed to
// the engine's task after this call returns.
ProgressCallback flash_run_progress(const framework::App& app, UpdatePlan plan, DeviceId device) {
  return ProgressCallback([app, plan, device = std::move(device)](const UpdateProgress& progress) {
    on_update_progress(app, plan, device, progress);
  });
}

// Only the Transfer payload is registered here; every other kind reaches the interface through the
// flash state's event.
EventRows update_progress_events() { return {event<update_progress::Transfer>("flash-update-progress")}; }

}  // namespace corvane
