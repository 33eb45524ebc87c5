// Deadlines on the clock: the capped form for waits without a real limit, the stopping form for
// waits that must end.
#include "base/clock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Deadline, CappedAndStoppingForms) {
  base::ManualClock clock;
  const auto now = clock.now();
  EXPECT_EQ(base::deadline_after(now, 250ms), now + 250ms);
  EXPECT_EQ(base::deadline_or_stop(now, 250ms), now + 250ms);
  EXPECT_EQ(base::deadline_after(now, std::chrono::nanoseconds::max()), base::SteadyTime::max());
  EXPECT_EQ(base::deadline_or_stop(now, base::SteadyTime::max() - now), base::SteadyTime::max());
  EXPECT_DEATH((void)base::deadline_or_stop(now, std::chrono::nanoseconds::max()),
               "^overflow when adding duration to instant\n");
}

}  // namespace
