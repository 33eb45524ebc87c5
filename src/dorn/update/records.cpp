/*
 * Pauses on the run's clock and tracks the reporter's wait notice, so end_wait sends WaitOver once
 * per announced wait and never without one.
 */
#include "dorn/update/records.h"

namespace dorn::update {

void pause(base::Clock& clock, std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  clock.sleep_until(base::deadline_after(clock.now(), duration));
}

void ProgressReporter::announce(WaitKind wait) {
  notice_showing = true;
  report(update_event::Wait{wait});
}

void ProgressReporter::end_wait() {
  if (!notice_showing) return;
  notice_showing = false;
  report(update_event::WaitOver{});
}

}  // namespace dorn::update
