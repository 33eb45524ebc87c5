// A wireless keyboard's update in the flash run: where the keyboard is reached, the run it starts,
// the blocking task that drives the update engine, and the run's end.
#include "app/flash/wireless_update.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/flash/radio.h"
#include "app/flash/update_progress.h"
#include "base/activity_log.h"
#include "base/guard.h"
#include "cvn/transport/ble_watch.h"
#include "dorn/update/ble_link.h"
#include "dorn/update/ble_run.h"
#include "dorn/update/ble_stm32.h"
#include "dorn/update/records.h"
#include "dorn/update/wired_entry.h"
#include "framework/runtime.h"

namespace corvane {
namespace {

namespace fs = flash_state;
namespace ct = cvn::transport;

// This is the target under which base::guarded reports the task; the run's own entries go under
// kUpdateLog.
constexpr std::string_view kWirelessLog = "corvane_lib::flash";

// Tags each entry with the keyboard's id; detail, when given, holds the longer text, such as a
// failure's message.
void push_wireless_entry(base::LogLevel level, std::string message, std::optional<std::string> detail,
                         const DeviceId& device) {
  auto entry = base::new_log_entry(level, kUpdateLog, message);
  entry.detail = std::move(detail);
  entry.device = device;
  base::push_log_entry(std::move(entry));
}

// Builds failures that do not come from the engine: kind Other, no halves, no failing half, only
// the message.
WirelessResult wireless_failure(std::string message) {
  return std::unexpected(UpdateFailure{UpdateFailureKind{UpdateFailureKind::Kind::Other, {}}, std::nullopt,
                                       std::move(message)});
}

// The update's way for its plan; what does not fit the plan fails before anything is sent.
WirelessResult run_update_way(const framework::App& app, const WirelessJob& job) {
  const auto refused = [] { return wireless_failure("This firmware cannot be written that way."); };
  auto& clock = *app.state<FlashRun>().clock;
  // Each engine event passes through this callback to on_update_progress, tagged with this job's
  // plan and device.
  dorn::update::ProgressFn progress = flash_run_progress(app, job.plan, job.device);
  const auto* bundle = std::get_if<PreparedFirmware::Bundle>(&job.firmware->payload);
  dorn::update::UpdateOptions options;
  options.clock = &clock;
  options.force = job.force;

  switch (job.plan) {
    case UpdatePlan::BluetoothKeyboard: {
      const auto* image = std::get_if<dorn::core::FirmwareImage>(&job.firmware->payload);
      // The keyboard plan needs a single image that has a DfuBinary form; a bundle or any other
      // image form is refused.
      const auto* dfu = image ? image->get<dorn::core::FirmwareImage::DfuBinary>() : nullptr;
      if (!dfu) return refused();
      dorn::update::ProgressReporter reporter(progress);
      // Only the DFU bytes, the Bluetooth query, the reporter and the clock reach this engine
      // call; `options` is not used on this path.
      auto written = dorn::update::update_stm32_over_bluetooth(std::span(dfu->image.data), job.query, reporter, clock);
      if (!written) return std::unexpected(update_failure_from(dorn::update::update_error_from(std::move(written.error()))));
      // This plan reports success only as Flashed, never as UpToDate.
      return dorn::update::UpdateOutcome::Flashed;
    }
    case UpdatePlan::BluetoothBundle: {
      if (!bundle) return refused();
      options.query = job.query;
      dorn::update::ProgressReporter reporter(progress);
      dorn::update::SessionHandle session;
      auto updated = dorn::update::update_over_bluetooth(options, reporter, *bundle, session);
      if (updated) return *updated;
      // A session the update declared does not outlive it.
      dorn::update::close_update_session(dorn::update::BleRunContext{options, reporter}, session);
      return std::unexpected(update_failure_from(dorn::update::update_error_from(std::move(updated.error()))));
    }
    case UpdatePlan::CableBundle: {
      if (!bundle) return refused();
      // A cable job cancels through its CableUpdate's stop; otherwise the job's own stop is used.
      options.cancel = job.cable ? job.cable->stop() : job.stop;
      auto updated = dorn::update::update_over_cable(*bundle, options, progress, hid_open_lock());
      // The cable engine's error goes straight to update_failure_from, without update_error_from.
      if (!updated) return std::unexpected(update_failure_from(updated.error()));
      return *updated;
    }
  }
  // Reached only for a plan value outside the enumerators.
  return refused();
}

}  // namespace

namespace {

// Kind by kind, so that neither list's order matters and a kind added to one is a compiler warning
// here until it is mapped.
UpdateFailureKind::Kind failure_kind(dorn::update::UpdateErrorKind::Tag tag) {
  using Tag = dorn::update::UpdateErrorKind::Tag;
  using Kind = UpdateFailureKind::Kind;
  switch (tag) {
    case Tag::Bundle: return Kind::Bundle;
    case Tag::NoBootloader: return Kind::NoBootloader;
    case Tag::AccessDenied: return Kind::AccessDenied;
    case Tag::LowBattery: return Kind::LowBattery;
    case Tag::RadioLinkDown: return Kind::RadioLinkDown;
    case Tag::Downgrade: return Kind::Downgrade;
    case Tag::Rejected: return Kind::Rejected;
    case Tag::HalfGone: return Kind::HalfGone;
    case Tag::Reverted: return Kind::Reverted;
    case Tag::NotReverted: return Kind::NotReverted;
    case Tag::NotConfirmed: return Kind::NotConfirmed;
    case Tag::NotBackOnUsb: return Kind::NotBackOnUsb;
    case Tag::Cancelled: return Kind::Cancelled;
    case Tag::Other: return Kind::Other;
  }
  // Reached only for a tag value outside the enumerators.
  return Kind::Other;
}

}  // namespace

UpdateFailure update_failure_from(const dorn::update::UpdateError& error) {
  // Only the tag is translated; the halves, the failing half and the message are carried over as
  // the engine gave them.
  return UpdateFailure{UpdateFailureKind{failure_kind(error.kind.tag), error.kind.halves}, error.half, error.message};
}

WirelessResult update_task(const framework::App& app, WirelessJob job) {
  auto result = run_update_way(app, job);
  // Whoever waits for the cable update's end (quitting) hears of it before the run's end is shown.
  job.cable.reset();
  return result;
}

// The caller does not wait. finish_wireless_update, run on the blocking pool, is what moves the
// flash state out of Updating.
void run_wireless_update(const framework::App& app, WirelessJob job, WirelessTask task) {
  framework::spawn_blocking([app, job = std::move(job), task = std::move(task)]() mutable {
    base::guarded(kWirelessLog, "the wireless update task", [&] {
      // Device and plan are copied first because `job` is moved into the task below.
      const DeviceId device = job.device;
      const UpdatePlan plan = job.plan;
      WirelessResult result = wireless_failure("the update task ended abnormally");
      // A throwing task still ends the run: its exception text becomes an Other failure, so the
      // state does not stay Updating.
      try {
        result = task(app, std::move(job));
      } catch (...) {
        result = wireless_failure(base::current_exception_text());
      }
      finish_wireless_update(app, device, plan, result);
    });
  });
}

void finish_wireless_update(const framework::App& app, const DeviceId& device, UpdatePlan plan,
                            const WirelessResult& result) {
  if (!result)
    push_wireless_entry(base::LogLevel::Error, "The update failed", result.error().message, device);
  else if (*result == dorn::update::UpdateOutcome::UpToDate)
    push_wireless_entry(base::LogLevel::Info, "Both halves already carry this firmware", std::nullopt, device);
  else
    push_wireless_entry(base::LogLevel::Info, "Update finished", std::nullopt, device);

  const auto change = [&](FlashFields& f) {
    if (auto* updating = std::get_if<fs::Updating>(&f.state)) {
      // The run is copied out because f.state is about to be replaced by Updated or UpdateFailed,
      // which take the run.
      UpdateRun run = updating->run;
      run.wait.reset();
      if (result) {
        // On success the current step becomes Done and each unreached step Skipped. For example, a
        // bundle run with Connecting current and seven steps still Pending ends with one Done and
        // seven Skipped.
        for (auto& step : run.steps) {
          if (step.status == StepStatus::Current) step.status = StepStatus::Done;
          else if (step.status == StepStatus::Pending) step.status = StepStatus::Skipped;
        }
        run.outcome = *result;
        f.state = fs::Updated{std::move(run)};
      } else {
        // On failure only the current step and running chips turn Failed; steps not yet reached
        // stay Pending.
        for (auto& step : run.steps)
          if (step.status == StepStatus::Current) step.status = StepStatus::Failed;
        for (auto& chip : run.chips)
          if (chip.status == TransferStatus::Running) chip.status = TransferStatus::Failed;
        f.state = fs::UpdateFailed{std::move(run), result.error()};
      }
    }
    // The hold is released even when the state was no longer Updating.
    if (f.hold) f.hold->held = false;
    return true;
  };
  // The radio offer goes once the state is shown and before the held arrivals reconnect the keyboard.
  const auto withdraw = [&] {
    // Only the two bundle plans end the offer; BluetoothKeyboard writes the STM32 chip alone, as
    // new_update_run plans it.
    if (result && plan != UpdatePlan::BluetoothKeyboard) withdraw_radio_offer(app);
  };
  change_flash_run(app, change, /*release=*/true, withdraw);
}

// Plans the checklist shown before the first event. In the bundle plans the right half is written
// before the left.
UpdateRun new_update_run(UpdatePlan plan, bool force) {
  using K = UpdatePhaseKind;
  const auto step = [](K kind, std::optional<dorn::core::Half> half = std::nullopt) {
    return UpdateStep{UpdatePhase{kind, half}, StepStatus::Pending};
  };
  const auto chip = [](ChipKind kind, std::optional<dorn::core::Half> half = std::nullopt) {
    return ChipTransfer{Chip{kind, half}, TransferStatus::Waiting, dorn::core::FlashProgress{dorn::core::FlashPhase::Starting, 0, 0}};
  };
  UpdateRun run;
  run.plan = plan;
  run.force = force;
  if (plan == UpdatePlan::BluetoothKeyboard) {
    // The keyboard's single write is filed under Left. A Writing event with any other half matches
    // nothing here, so enter_step inserts a new entry and marks this one Skipped.
    run.steps = {step(K::Connecting), step(K::Writing, dorn::core::Half::Left)};
    run.chips = {chip(ChipKind::Stm32)};
  } else {
    run.steps = {step(K::Connecting), step(K::OpeningSession), step(K::Writing, dorn::core::Half::Right),
                 step(K::Writing, dorn::core::Half::Left), step(K::Verifying), step(K::Confirming),
                 step(K::Confirmed), step(K::WaitingForKeyboard)};
    run.chips = {chip(ChipKind::Nrf, dorn::core::Half::Right), chip(ChipKind::Nrf, dorn::core::Half::Left)};
  }
  return run;
}

// Returns the first USB entry that is a WirelessPellion model or reports the EmberlokV2 bootloader
// kind; Bluetooth entries are passed over.
std::optional<DeviceInfo> find_wireless_on_usb(const framework::App& app) {
  for (auto& d : app.state<DeviceMap>().snapshot()) {
    if (d.transport != Transport::Usb) continue;
    const bool wireless_updater = d.kind.bootloader == uint8_t(dorn::core::BootloaderKind::EmberlokV2);
    if (d.model == dorn::core::KeyboardModel::WirelessPellion || wireless_updater) return std::move(d);
  }
  return std::nullopt;
}

std::expected<FlashSnapshot, std::string> start_wireless_update(const framework::App& app, const DeviceInfo& device,
                                                                PreparedRef firmware, bool force) {
  auto& run = app.state<FlashRun>();
  const bool bundle = std::holds_alternative<PreparedFirmware::Bundle>(firmware->payload);
  const std::string running = "A flash is already running.";

  // The keyboard of a radio image, when it is on the cable: the bootloader flash.
  const auto over_cable = [&](DeviceInfo target) -> std::expected<FlashSnapshot, std::string> {
    // A keyboard seen over Bluetooth is flashed through its USB entry instead; with none, the
    // flash is refused.
    if (target.transport == Transport::Ble) {
      auto on_usb = find_wireless_on_usb(app);
      if (!on_usb) return std::unexpected(std::string("The Wireless Pellion is no longer connected."));
      target = std::move(*on_usb);
    }
    return flash_over_cable(app, target);
  };

  // The probe opens the keyboard's updater bridge, which a running cable update drives: during a run
  // nothing is probed. A radio image for a keyboard seen on USB still takes the bootloader flash's
  // answer.
  const bool busy = [&] {
    auto f = run.inner.lock();
    return std::holds_alternative<fs::WaitingForBootloader>(f->state) || is_running(f->state);
  }();
  if (busy) {
    // While a run is busy, a single image still goes to the bootloader flash when the keyboard is
    // on USB, either directly or through another USB entry; a bundle is refused.
    if (!bundle && (device.transport == Transport::Usb || find_wireless_on_usb(app))) return over_cable(device);
    return std::unexpected(running);
  }

  bool unreachable = true;
  try {
    // probe_cable, when set, replaces the engine's probe; true means the cable side did not
    // answer. A throwing probe ends the call with its text.
    unreachable = run.probe_cable ? run.probe_cable() : dorn::update::probe_cable_side();
  } catch (...) {
    return std::unexpected(base::current_exception_text());
  }
  // There are four cases. A bundle with no cable is refused, and an image with a cable takes the
  // bootloader flash. An image with no cable becomes BluetoothKeyboard, and a bundle with a cable
  // becomes CableBundle.
  if (bundle && unreachable)
    return std::unexpected(std::string("Connect the keyboard with the USB cable and connect both halves with their cable."));
  if (!bundle && !unreachable) return over_cable(device);

  const bool bluetooth = unreachable;
  const UpdatePlan plan = bluetooth ? UpdatePlan::BluetoothKeyboard : UpdatePlan::CableBundle;
  std::optional<std::string> query;
  // A Bluetooth query is looked up only for the keyboard plan on a BLE device with a board
  // registry; otherwise it stays empty.
  if (bluetooth && device.transport == Transport::Ble)
    if (auto* registry = app.try_state<BoardRegistry>(); registry && registry->boards)
      query = ct::lookup_ble_board(*registry->boards, device.id);

  auto& connection = app.state<ConnectionState>();
  const auto connected = connection.snapshot().device;
  const bool pellion_connected = connected && connected->model == dorn::core::KeyboardModel::WirelessPellion;
  // The app's own connection is closed whenever it is this keyboard, and for the cable plan also
  // whenever any WirelessPellion is connected.
  if (connection.is_connected_to(device.id) || (!bluetooth && pellion_connected))
    close_connection(app, CloseReason{CloseReason::Kind::Requested, std::nullopt});

  bool updating = false;
  {
    auto f = run.inner.lock();
    // Checked again under the lock, since another start may have begun after the busy check above;
    // only one caller moves the state to Updating.
    if (!std::holds_alternative<fs::WaitingForBootloader>(f->state) && !is_running(f->state)) {
      if (f->firmware)
        f->state = fs::Updating{device, new_update_run(plan, force)};
      else
        f->state = fs::Failed{"Choose a firmware file before flashing.", FlashErrorKind::Other};
      updating = std::holds_alternative<fs::Updating>(f->state);
    }
  }
  if (!updating) {
    auto snapshot = run.snapshot();
    // A run refused for lack of firmware answers with the Failed state's message; any other
    // refusal answers that a flash is running.
    if (auto* failed = std::get_if<fs::Failed>(&snapshot.state)) return std::unexpected(failed->error);
    return std::unexpected(running);
  }
  emit_flash_state(app);
  push_wireless_entry(base::LogLevel::Info,
                      fmt::format("Updating {} {}", device_display_name(device), bluetooth ? "over Bluetooth" : "over USB"),
                      std::nullopt, device.id);

  WirelessJob job;
  job.device = device.id;
  job.query = std::move(query);
  job.firmware = std::move(firmware);
  job.force = force;
  job.plan = plan;
  if (!bluetooth) {
    // The cable job holds the shared CableUpdate until update_task resets it, and keeps its stop
    // for the engine's cancel option.
    job.cable.emplace(app.state<CableUpdate>().shared);
    job.stop = job.cable->stop();
  }
  // The reply is the run as this call left it, taken before the update can move it on.
  auto snapshot = run.snapshot();
  // An installed WirelessUpdateTask with a task runs in place of update_task.
  auto* replaced = app.try_state<WirelessUpdateTask>();
  run_wireless_update(app, std::move(job), replaced && replaced->task ? replaced->task : WirelessTask(update_task));
  return snapshot;
}

}  // namespace corvane
