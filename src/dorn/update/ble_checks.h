#pragma once
// The end of the update over Bluetooth, once the halves that needed it were written and restarted:
// wait for each restarted half and learn what it runs, check that both carry the bundle's builds,
// then confirm and close the session, or restart the halves unconfirmed so that MCUboot goes back
// to their earlier images, and check that it did.
#include <expected>
#include <span>

#include "dorn/smp/img.h"
#include "dorn/update/ble_link.h"
#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"
#include "dorn/update/records.h"
#include "dorn/update/text.h"

namespace dorn::update {

// What the run learnt before it wrote anything: each half's status against the bundle (before any
// forcing) and its image state as first read.
struct BleRunStart {
  ImageStatus left = ImageStatus::Needed;
  ImageStatus right = ImageStatus::Needed;
  std::span<const smp::ImageSlot> left_state;
  std::span<const smp::ImageSlot> right_state;
};

// Waits for a restarted half to answer again and says what it runs against `expected`: `Problem`
// when it stays silent past the restart deadline. Quiet (no events); never fails.
[[nodiscard]] RunningReport wait_for_half(const BleRunContext& run, Half half, std::span<const uint8_t> expected);

// The last error of a half's confirmation, as the stage gives it up ("Could not confirm the left
// half's image" over it).
[[nodiscard]] ErrorChain confirm_failed(Half half, ErrorChain error);

// Blocking. `session` says which halves the run restarted; the success path closes the session.
[[nodiscard]] std::expected<UpdateOutcome, ErrorChain> finish_bluetooth_update(const BleRunContext& run,
                                                                              const Bundle& bundle,
                                                                              const BleRunStart& start,
                                                                              SessionHandle& session);

}  // namespace dorn::update
