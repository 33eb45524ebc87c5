#pragma once
// The cable update of the wireless keyboard's two halves through the Emberlok bridge, once the
// bridge is open:
//   1. open an update session (both halves held in their bootloaders);
//   2. right half, then left: read its slots, write the bundle's image into the spare slot unless it
//      already runs it, mark it for test, restart it;
//   3. when anything was written: end the session, wait for both halves to come back and ask what
//      they run, check that both are on the bundle's build;
//   4. make both keep the new image, or, when they came back wrong, restart them once more so that
//      MCUboot puts their previous image back, and say which did.
// The handle's held flags say throughout which halves a failure leaves in a bootloader, for the
// caller's clean-up.
#include <expected>

#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"
#include "dorn/update/records.h"
#include "dorn/update/wired_session.h"

namespace dorn::update {

// `data` carries the halves' SMP traffic, `control` the vendor requests and resync newlines; both
// are copies of one handle. `UpToDate` leaves the update session open; after `Flashed` the run has
// ended it once before waiting for the halves.
[[nodiscard]] std::expected<UpdateOutcome, ErrorChain> run_cable_update(EmberlokHandle data, EmberlokHandle control,
                                                                       const Bundle& bundle,
                                                                       const UpdateOptions& options,
                                                                       ProgressReporter& reporter);

}  // namespace dorn::update
