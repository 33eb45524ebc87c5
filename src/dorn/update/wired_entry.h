#pragma once
// The wireless keyboard's update over the USB cable, from the outside: wait for its Emberlok bridge
// on USB and open it, hand the bridge to the cable run, then either end the session and put the
// keyboard back into its application (waiting until it answers on USB again), or, after a failed
// run, restart whatever the run left in a bootloader. Every failure comes out as one UpdateError.
//
// The entry does not put the keyboard into its updater; the user (or the flash run) does, and the
// entry waits for the bridge meanwhile, telling the flash run so. The call blocks its thread for the
// whole update, minutes at worst; its only thread of its own is the HID worker of the keyboard it
// probes after the update, let go after each probe.
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"
#include "dorn/update/update_events.h"
#include "dorn/update/records.h"
#include "dorn/update/wired_session.h"

namespace dorn::update {

// The cable run proper: its data path and its control requests each through their own copy of the
// handle.
using CableRun = std::function<std::expected<UpdateOutcome, ErrorChain>(
    EmberlokHandle data, EmberlokHandle control, const Bundle& bundle, const UpdateOptions& options,
    ProgressReporter& reporter)>;

// Blocking. `hid_lock` is the program's lock around opening a keyboard's HID interface; it is held
// while the keyboard is probed after the update. Waits and pauses go through `options.clock`.
[[nodiscard]] std::expected<UpdateOutcome, UpdateError> update_over_cable(const Bundle& bundle,
                                                                         const UpdateOptions& options,
                                                                         ProgressFn callback, std::mutex& hid_lock);
// The same around another run.
[[nodiscard]] std::expected<UpdateOutcome, UpdateError> update_over_cable(const Bundle& bundle,
                                                                         const UpdateOptions& options,
                                                                         ProgressFn callback, std::mutex& hid_lock,
                                                                         const CableRun& run);

// The sentence for a bridge the program may not open, with the system's reason in it.
[[nodiscard]] std::string permission_message(std::string_view reason);

}  // namespace dorn::update
