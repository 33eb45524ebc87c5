#pragma once
// Firmware flashing's two shared states: the flash run and the cable update that exit handling
// asks to stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/sync.h"

namespace corvane {

struct FlashFields {
  // True from a flash start until its end; the connection policy and clear_app_data read it.
  bool active = false;
};

struct FlashRun {
  static constexpr std::string_view kTypePath = "corvane_lib::flash::FlashRun";
  base::Mutex<FlashFields> inner;
};

// A running firmware update over the cable, shared with whoever must wait for its end. The slot
// holds the update's stop flag while it runs; the update empties it and wakes every waiter when it
// ends, successfully or not.
struct CableUpdateShared {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<std::atomic<bool>> stop;  // guarded by `mutex`; null when no update runs

  // Puts a fresh stop flag in the slot (replacing an earlier one) and hands it to the update.
  std::shared_ptr<std::atomic<bool>> begin();
  // Empties the slot and wakes every waiter.
  void end();
  bool running();
};

struct CableUpdate {
  static constexpr std::string_view kTypePath = "corvane_lib::flash::CableUpdate";
  std::shared_ptr<CableUpdateShared> shared = std::make_shared<CableUpdateShared>();
};

}  // namespace corvane

#include "app/command_result.h"
#include "base/clock.h"
#include "framework/app.h"

namespace corvane {

inline constexpr std::chrono::seconds kCableUpdateStop{15};

// flash_prepare_file, flash_prepare_vexa, flash_prepare_radio, flash_start (these wait on files,
// the service or the device), flash_cancel, flash_hold, flash_reset, get_flash.
CommandRows flash_commands();

// Setup step: registers `FlashRun` and `CableUpdate`.
void setup_flash(const framework::App& app);

// Whether a flash runs or a cable update holds the device: nothing may clear data or restart then.
bool flash_running(const framework::App& app);

// Sets a running cable update's stop flag and waits up to 15 s for it to end; logs a warning when
// it does not.
void stop_cable_update(CableUpdate* cable, base::Clock& clock);

// Exit step: stops a running cable update.
void exit_flash(const framework::App& app, base::Clock& clock);

}  // namespace corvane
