#pragma once
// A wireless keyboard's update inside the flash run, after its start: the blocking task that writes
// the firmware by the way its plan names (both halves over the cable or over Bluetooth, or the
// STM32 over Bluetooth), and the run's end, which records the outcome in the flash run.
//
// Threads: the task and the end run on one blocking-pool thread, the engine's progress calls on it
// too. FlashRun and RadioState are locked one after the other, each for one change; events are sent
// and log entries pushed with no lock held.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/flash/flash.h"
#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/probe.h"
#include "framework/app.h"

namespace corvane {

// What one update's task is given; the task owns it and drops it at its end.
struct WirelessJob {
  DeviceId device;                    // the keyboard, for the progress's log entries
  std::optional<std::string> query;   // the Bluetooth board's object path
  PreparedRef firmware;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Over the cable: the update's place in `CableUpdate`, given back when the task ends.
  std::optional<CableUpdateRegistration> cable;
  bool force = false;
  UpdatePlan plan = UpdatePlan::CableBundle;
};

using WirelessResult = std::expected<dorn::update::UpdateOutcome, UpdateFailure>;

// The engine's failure as the flash view shows it: each kind as the view's kind of the same name (a
// cancelled update stays Cancelled), with the engine's half and message.
UpdateFailure update_failure_from(const dorn::update::UpdateError& error);

// Blocking: the engine's way for the plan and the firmware, its progress into the flash run. A
// firmware that does not fit the plan fails at once without an event. The cable registration is
// given back before the result.
WirelessResult update_task(const framework::App& app, WirelessJob job);

using WirelessTask = std::function<WirelessResult(const framework::App&, WirelessJob)>;

// The task a started update runs: update_task unless this state is registered (the tests look at
// what a start hands over without writing anything).
struct WirelessUpdateTask {
  static constexpr std::string_view kTypePath = "corvane_lib::flash::WirelessUpdateTask";
  WirelessTask task;
};

// Starts the task on the blocking pool and ends the run with its result there; nobody waits for it.
// An exception out of the task ends the run as a failure with the exception's text.
void run_wireless_update(const framework::App& app, WirelessJob job, WirelessTask task = update_task);

// The run's end: the outcome logged, Updated or UpdateFailed recorded (only while Updating; the
// hold's `held` cleared in every case), "flash-state", the radio offer withdrawn after a bundle was
// written, then the arrivals held meanwhile let through.
void finish_wireless_update(const framework::App& app, const DeviceId& device, UpdatePlan plan,
                            const WirelessResult& result);

// The record a new update of this plan starts with: every step pending, every chip waiting.
UpdateRun new_update_run(UpdatePlan plan, bool force);

// The first USB device that is a Wireless Pellion or the wireless model's updater.
std::optional<DeviceInfo> find_wireless_on_usb(const framework::App& app);

}  // namespace corvane
