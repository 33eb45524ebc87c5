/*
 * Tests parse_semver and compare: the order of a fixed ascending list, texts that must be refused,
 * and agreement with python3-semver on which texts are versions and how every pair of them orders.
 * VersionPrefix::V lets a single lowercase 'v' lead the text; without it the 'v' is refused.
 * Numbers wider than 64 bits are accepted and ordered by value.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(SemVer, OrdersAsSemverOrgSays) {
  // Each version is below the next one.
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.2.0",         "1.10.0",           "2.1.1",
                             "v2.1.2+build.7",   "10.0.0",        "18446744073709551616.0.0"};
  // Checks each pair of neighbours in both directions.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    // Parsing with VersionPrefix::V lets "v2.1.2+build.7" be read; without it that text is
    // refused.
    auto a = parse_semver(ascending[i], VersionPrefix::V);
    auto b = parse_semver(ascending[i + 1], VersionPrefix::V);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater);
  }
  // Build metadata after '+' plays no part in the order.
  EXPECT_EQ(compare(*parse_semver("2.1.1+a"), *parse_semver("2.1.1+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare(*parse_semver("v2.1.1", VersionPrefix::V), *parse_semver("2.1.1")), std::strong_ordering::equal);
}

TEST(SemVer, RefusesWhatIsNotOne) {
  // Among these: leading zeros, empty identifiers, a 'v' given twice or in upper case, a trailing
  // space and an underscore.
  for (const char* text : {"", "2", "2.1", "2.1.1.1", "02.1.1", "2.1.1-", "2.1.1-01", "2.1.1-a..b", "2.1.1+",
                           "2.1.x", "-1.0.0", "1.0.0 ", "vv1.0.0", "V1.0.0", "v", "1.2.3-a_b"})
    EXPECT_FALSE(parse_semver(text, VersionPrefix::V)) << text;
  EXPECT_FALSE(parse_semver("v1.2.3"));
}

// python3-semver is the oracle: which texts are versions, and the order of every pair of them.
TEST(SemVer, AgreesWithPythonSemver) {
  // The versions come first and the texts that are not versions follow, but the order of the list
  // does not matter.
  const std::vector<std::string> texts = {
      "0.0.0", "0.0.1", "0.1.0", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0", "1.10.0", "1.9.99",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1", "1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-a-b", "1.0.0-A", "1.0.0-0a", "1.0.0-alpha.1.x",
      "1.0.0+build.9", "1.0.0+001", "1.0.0-rc.1+sha.abc", "1.0.0-rc.1+sha.abd", "2.0.0-x.7.z.92",
      "18446744073709551615.0.0", "18446744073709551616.0.0", "99999999999999999999.0.0", "1.0.0-99999999999999999999",
      // Not versions.
      "v1.2.3", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.3+a..b",
      "1.2.x", "1.2.3-a_b", "-1.2.3", "1.2.3-+", "+1.2.3",
  };
  std::ostringstream lines;
  for (const auto& t : texts) lines << t << "\n";
  // The texts go to Python through a file named on its command line, so none of them has to be
  // quoted for the shell.
  const std::string input = ::testing::TempDir() + "semver_texts.txt";
  FILE* in = std::fopen(input.c_str(), "w");
  ASSERT_NE(in, nullptr);
  std::fputs(lines.str().c_str(), in);
  std::fclose(in);
  // One line per text, "-" for no version; then one number per pair of versions.
  const std::string cmd =
      "/usr/bin/python3 -c 'import semver,sys\n"
      "ts=[l.rstrip(\"\\n\") for l in open(sys.argv[1])]\n"
      "ok=[t for t in ts if semver.VersionInfo.isvalid(t)]\n"
      "for t in ts: print(\"+\" if semver.VersionInfo.isvalid(t) else \"-\")\n"
      "for a in ok:\n for b in ok: print(semver.compare(a,b))' " +
      input;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A nonzero status covers a missing python3 or a missing semver module.
  ASSERT_EQ(::pclose(p), 0) << "python3-semver is needed (scripts/setup)";
  std::istringstream results(out);
  std::vector<SemVer> versions;
  std::vector<std::string> names;
  for (const auto& t : texts) {
    std::string valid;
    ASSERT_TRUE(results >> valid) << t;
    // Parsed without the V prefix, so "v1.2.3" must be refused here, as Python also refuses it.
    auto v = parse_semver(t);
    if (valid == "-") {
      EXPECT_FALSE(v) << t;
      continue;
    }
    ASSERT_TRUE(v) << t;
    versions.push_back(*v);
    names.push_back(t);
  }
  for (size_t i = 0; i < versions.size(); ++i)
    for (size_t j = 0; j < versions.size(); ++j) {
      // 2 is never a compare result, so an unchanged value stands out.
      int want = 2;
      ASSERT_TRUE(results >> want) << names[i] << " " << names[j];
      const auto got = compare(versions[i], versions[j]);
      // Python prints -1, 0 or 1 for every ordered pair, with the outer loop over a; the order is
      // mapped to the same numbers, and versions keeps the valid texts in the same order.
      EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, want) << names[i] << " vs " << names[j];
    }
}

}  // namespace
}  // namespace base
