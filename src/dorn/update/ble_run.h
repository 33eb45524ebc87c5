#pragma once
// The wireless keyboard's update over Bluetooth: both halves' MCUboot images from an NRVB bundle,
// the right half first, each marked for test, restarted, checked and only then confirmed.
//
// Blocking, for minutes at worst; it opens a link per exchange group and keeps none across a
// restart. A failure leaves the declared session in `session`; the caller closes it
// (close_update_session) before it turns the error into an UpdateError.
#include <expected>

#include "dorn/update/ble_link.h"
#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"
#include "dorn/update/records.h"

namespace dorn::update {

[[nodiscard]] std::expected<UpdateOutcome, ErrorChain> update_over_bluetooth(const UpdateOptions& options,
                                                                            ProgressReporter& reporter,
                                                                            const Bundle& bundle,
                                                                            SessionHandle& session);

// "The halves' radio link is down" over `error`, marked RadioLinkDown for the right half: what a
// right half that cannot be read through the left one means.
[[nodiscard]] ErrorChain radio_link_down(ErrorChain error);
// The right half came back on its old image: its bootloader refused the written one.
[[nodiscard]] ErrorChain rejected_by_right();

}  // namespace dorn::update
