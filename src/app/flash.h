#pragma once
// Firmware flashing's two shared states: the flash run and the cable update that exit handling
// asks to stop.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/boxed.h"
#include "base/sync.h"

namespace corvane {

struct FlashFields {
  // True from a flash start until its end; the connection policy and clear_app_data read it.
  bool active = false;
};

struct FlashRun {
  static constexpr std::string_view kTypePath = "corvane_lib::flash::FlashRun";
  Boxed<base::Mutex<FlashFields>> inner;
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
#include "framework/app.h"

namespace corvane {

// Command bodies.
CommandResult flash_prepare_file(const framework::App& app, std::string path);           // task
CommandResult flash_prepare_vexa(const framework::App& app, base::json::Json source);    // task
CommandResult flash_prepare_radio(const framework::App& app);                            // task
CommandResult flash_start(const framework::App& app, std::string device_id, std::optional<bool> force);  // task
CommandResult flash_cancel(const framework::App& app);
CommandResult flash_hold(const framework::App& app, std::string device_id);
CommandResult flash_reset(const framework::App& app);
CommandResult get_flash(FlashRun& run);

}  // namespace corvane
