/*
 * Pins the event variant's layout, since each event's index is its tag byte, and delivers events
 * under the cell's mutex.
 */
#include "dorn/update/update_events.h"

namespace dorn::update {

static_assert(std::variant_size_v<UpdateEvent> == 9);
static_assert(std::is_same_v<std::variant_alternative_t<4, UpdateEvent>, update_event::Transfer>);
static_assert(std::is_same_v<std::variant_alternative_t<8, UpdateEvent>, update_event::RestartSkipped>);

void ProgressCell::send(const UpdateEvent& event) {
  std::lock_guard lock(mutex_);
  // An empty callback drops events.
  if (fn_) fn_(event);
}

void report_progress(ProgressCell& cell, uint8_t chip, const TransferCounts& counts) {
  cell.send(update_event::Transfer{chip, counts.phase, counts.bytes, counts.total});
}

}  // namespace dorn::update
