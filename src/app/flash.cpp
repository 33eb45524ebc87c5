/*
 * The cable update's slot: begin fills it with a fresh stop flag under the mutex, end empties it
 * and wakes waiters on `changed`, and running tells whether it is filled.
 */
#include "app/flash.h"

namespace corvane {

std::shared_ptr<std::atomic<bool>> CableUpdateShared::begin() {
  std::lock_guard lock(mutex);
  stop = std::make_shared<std::atomic<bool>>(false);
  return stop;
}

void CableUpdateShared::end() {
  {
    std::lock_guard lock(mutex);
    stop.reset();
  }
  // The notify comes after the lock is released, so a woken waiter can take the mutex at once and
  // see the empty slot.
  changed.notify_all();
}

bool CableUpdateShared::running() {
  std::lock_guard lock(mutex);
  return stop != nullptr;
}

}  // namespace corvane

namespace corvane {

CommandResult flash_prepare_file(const framework::App&, std::string) { return unavailable("flash_prepare_file"); }
CommandResult flash_prepare_vexa(const framework::App&, base::json::Json) { return unavailable("flash_prepare_vexa"); }
CommandResult flash_prepare_radio(const framework::App&) { return unavailable("flash_prepare_radio"); }
CommandResult flash_start(const framework::App&, std::string, std::optional<bool>) { return unavailable("flash_start"); }
CommandResult flash_cancel(const framework::App&) { return unavailable("flash_cancel"); }
CommandResult flash_hold(const framework::App&, std::string) { return unavailable("flash_hold"); }
CommandResult flash_reset(const framework::App&) { return unavailable("flash_reset"); }
CommandResult get_flash(FlashRun&) { return unavailable("get_flash"); }

}  // namespace corvane
