/*
 * Firmware flashing's shared state and its command rows. setup_flash registers FlashRun and
 * CableUpdate. A cable update keeps a CableUpdateRegistration for as long as it runs: its
 * constructor fills the shared slot with a stop flag, and its release empties the slot and wakes
 * waiters. stop_cable_update sets that flag and waits for the release. flash_running checks both
 * states, so that callers can refuse to clear data or restart while either one is busy.
 */
#include "app/flash/flash.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace corvane {

std::shared_ptr<std::atomic<bool>> CableUpdateShared::begin() {
  std::lock_guard lock(mutex);
  stop = std::make_shared<std::atomic<bool>>(false);
  return stop;
}

void CableUpdateShared::end(const std::shared_ptr<std::atomic<bool>>& flag) {
  {
    std::lock_guard lock(mutex);
    // Only the caller's own flag is cleared. When a second begin has replaced it, the older
    // registration's release leaves the newer update's flag and waiters alone.
    if (stop != flag) return;
    stop.reset();
  }
  changed.notify_all();
}

CableUpdateRegistration::CableUpdateRegistration(std::shared_ptr<CableUpdateShared> shared)
    : shared_(std::move(shared)), stop_(shared_->begin()) {}

CableUpdateRegistration::CableUpdateRegistration(CableUpdateRegistration&& other) noexcept
    : shared_(std::move(other.shared_)), stop_(std::move(other.stop_)) {}

CableUpdateRegistration& CableUpdateRegistration::operator=(CableUpdateRegistration&& other) noexcept {
  if (this != &other) {
    // The target's own registration is released before it takes the other's, so the slot it filled
    // does not stay filled.
    release();
    shared_ = std::move(other.shared_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

CableUpdateRegistration::~CableUpdateRegistration() { release(); }

void CableUpdateRegistration::release() {
  // Exchanging with null makes end run at most once per registration; a moved-from one holds null
  // and ends nothing.
  if (auto shared = std::exchange(shared_, nullptr)) shared->end(stop_);
}

bool CableUpdateShared::running() {
  std::lock_guard lock(mutex);
  return stop != nullptr;
}

void setup_flash(const framework::App& app) {
  app.emplace<FlashRun>();
  app.emplace<CableUpdate>();
}

bool flash_running(const framework::App& app) {
  if (auto* run = app.try_state<FlashRun>(); run && is_running(run->inner.lock()->state)) return true;
  if (auto* cable = app.try_state<CableUpdate>(); cable && cable->shared->running()) return true;
  return false;
}

void stop_cable_update(CableUpdate* cable, base::Clock& clock) {
  if (!cable) return;
  auto& shared = *cable->shared;
  bool still_running;
  {
    std::unique_lock lock(shared.mutex);
    if (!shared.stop) return;
    shared.stop->store(true);
    auto deadline = clock.now() + kCableUpdateStop;
    // The wait is bounded by 15 s on `clock`. An update that has not ended by then is only
    // reported, never waited for further.
    still_running = !clock.wait_until(lock, shared.changed, deadline, [&] { return shared.stop == nullptr; });
  }
  if (still_running)
    base::warn("corvane_lib::flash", "the cable update did not stop within {} of quitting", base::debug(kCableUpdateStop));
}

void exit_flash(const framework::App& app, base::Clock& clock) { stop_cable_update(app.try_state<CableUpdate>(), clock); }

CommandRows flash_commands() {
  using base::json::Json;
  const AppRef app;
  CommandRows rows;
  rows.push_back(command<dorn::core::FirmwareDescriptor>(
      "flash_prepare_file", Pool::Blocking,
      [](std::string path, const framework::App& app) { return flash_prepare_file(app, path); },
      Arg<std::string>{"path"}, app));
  rows.push_back(command<FlashSnapshot>(
      "flash_start", Pool::Blocking,
      [](std::string id, std::optional<bool> force, const framework::App& app) {
        // When "force" is absent, the call counts it as false.
        return flash_start(app, id, force.value_or(false));
      },
      Arg<std::string>{"deviceId"}, Opt<bool>{"force"}, app));
  rows.push_back(command<FlashSnapshot>("flash_cancel", Pool::Main, flash_cancel, app));
  rows.push_back(command<void>(
      "flash_hold", Pool::Main,
      [](std::optional<std::string> id, const framework::App& app) {
        flash_hold(app, id);
        return std::expected<void, std::string>();
      },
      Opt<std::string>{"deviceId"}, app));
  rows.push_back(command<FlashSnapshot>("flash_reset", Pool::Main, flash_reset, app));
  rows.push_back(command<FlashSnapshot>("get_flash", Pool::Main, [](FlashRun& run) { return run.snapshot(); },
                                        State<FlashRun>{"run"}));
  return rows;
}

EventRows flash_events() { return {event<FlashSnapshot>("flash-state"), event<dorn::core::FlashProgress>("flash-progress")}; }

}  // namespace corvane
