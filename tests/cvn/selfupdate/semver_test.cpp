/*
 * Checks that parse_semver accepts version strings and that compare orders them. One test walks an
 * ascending list, with pre-release tags and a leading "v", and expects build metadata not to
 * affect order. The other test lists malformed strings that must be refused.
 */
#include <gtest/gtest.h>

#include "cvn/selfupdate/semver.h"

namespace cvn::selfupdate {
namespace {

TEST(SemVer, OrdersAsSemverOrgSays) {
  // Each version is below the next one.
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.2.0",         "1.10.0",           "2.1.1",
                             "v2.1.2+build.7",   "10.0.0"};
  // Only neighbours are compared. Checking both directions catches a compare that calls the same
  // pair "less" either way round.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater);
  }
  // Versions that differ only after '+' compare equal, so build metadata takes no part in the
  // order.
  EXPECT_EQ(compare(*parse_semver("2.1.1+a"), *parse_semver("2.1.1+b")), std::strong_ordering::equal);
}

TEST(SemVer, RefusesWhatIsNotOne) {
  // The refusals cover too few or too many parts, a leading zero, an empty or zero-led pre-release
  // identifier, an empty build part, a trailing space and a number too large to hold.
  for (const char* text : {"", "2", "2.1", "2.1.1.1", "02.1.1", "2.1.1-", "2.1.1-01", "2.1.1-a..b", "2.1.1+",
                           "2.1.x", "-1.0.0", "1.0.0 ", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(text)) << text;
}

}  // namespace
}  // namespace cvn::selfupdate
