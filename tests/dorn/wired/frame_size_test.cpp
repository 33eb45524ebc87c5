#include <gtest/gtest.h>

#include "dorn/wired/nlip.h"
#include "dorn/wired/smp_over_cable.h"

namespace {

TEST(FrameSize, ForMessageLimits) {
  const std::pair<size_t, size_t> cases[] = {{10, 0}, {11, 2}, {64, 41}, {1024, 752}, {0, 0}, {65535, 48557}};
  for (const auto& [limit, size] : cases) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(dorn::wired::frame_size_for(limit), size);
    if (size > 0) {
      // The size agrees with what the encoder really writes, and one byte more does not fit.
      size_t written = 0;
      const auto lines = dorn::wired::encode_frame(std::vector<uint8_t>(size)).value();
      for (const auto& l : lines) written += l.size();
      EXPECT_EQ(written, dorn::wired::encoded_size(size));
      EXPECT_LE(written, limit);
      EXPECT_GT(dorn::wired::encoded_size(size + 1), limit);
    }
  }
  EXPECT_EQ(dorn::wired::encoded_size(752), 1023u);
}

}  // namespace
