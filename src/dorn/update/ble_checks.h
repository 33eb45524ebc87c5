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

namespace dorn::update {

// What the run learnt before it wrote anything: each half's status against the bundle (before any
// forcing) and its image state as first read.
struct BleRunStart {
  ImageStatus left = ImageStatus::Needed;
  ImageStatus right = ImageStatus::Needed;
  std::span<const smp::ImageSlot> left_state;
  std::span<const smp::ImageSlot> right_state;
};

// Blocking. `session` says which halves the run restarted; the success path closes the session.
[[nodiscard]] std::expected<UpdateOutcome, ErrorChain> finish_bluetooth_update(const BleRunContext& run,
                                                                              const Bundle& bundle,
                                                                              const BleRunStart& start,
                                                                              SessionHandle& session);

}  // namespace dorn::update
