#pragma once
// The wireless update's way to each half over Bluetooth: an SMP client bound to the left half (the
// published SMP service) or to the right half (the maker's relay on the same board), a half's image
// state read through a link of its own, and the end of the board's update session.
//
// Every exchange group opens its own link and drops it afterwards; the Bluetooth backend lives only
// inside each open. All waits go through `options.clock`.
#include <expected>
#include <vector>

#include "dorn/smp/smp_client.h"
#include "dorn/smp/img.h"
#include "dorn/update/errors.h"
#include "dorn/update/records.h"

namespace dorn::update {

// What every step of a Bluetooth run borrows: the run's options (the board's query among them) and
// its reporter.
struct BleRunContext {
  const UpdateOptions& options;
  ProgressReporter& reporter;
};

// An SMP client bound to `half`, its request size settled with the board; the error reads "Could
// not reach the board over Bluetooth" (left) or "Could not reach the right half over Bluetooth"
// (right) over the cause.
[[nodiscard]] std::expected<smp::SmpClient, ErrorChain> open_smp_link(const UpdateOptions& options, Half half);

// The half's image state through a link of its own; unless `quiet`, the connection is announced as
// a wait and declared over afterwards.
[[nodiscard]] std::expected<std::vector<smp::ImageSlot>, ErrorChain> read_half_image_state(const BleRunContext& run,
                                                                                           Half half, bool quiet);

// Ends the session `session` declared, unless there is none or the left half restarted since.
// Never fails: what goes wrong is logged.
void close_update_session(const BleRunContext& run, const SessionHandle& session);

}  // namespace dorn::update
