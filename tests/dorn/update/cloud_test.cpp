/*
 * Tests the update feed client against a local fake HTTPS service. Most tests register a canned
 * reply for the one GET path, call fetch_radio_release through a FeedClient made by check_client,
 * and compare either the parsed Release fields or the full_text of the returned error chain. The
 * cases cover status and body handling, the request line and user agent, the reply size cap, a
 * held reply under a manual clock, a closed port, and a plain-http address. is_newer_version
 * ordering is checked against fixed cases and against python3-semver on every ordered pair of a
 * version list.
 */
#include "dorn/update/cloud.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <sstream>

#include "sim/fake_service.h"

using namespace std::chrono_literals;
using namespace dorn::update;

namespace {

// The client adds this tail to the base path it was given: with the base "/update/norvik", the
// request target is exactly kPath, as the plain-http test's URL also shows.
constexpr const char* kPath = "/update/norvik/io-norvik-wireless-pellion/pellion2/0.0.0";

// Each test starts its own service, so replies and recorded requests never carry over between
// tests; the "1.4.2" passed here is sent as the user agent "corvane/1.4.2".
struct Feed : ::testing::Test {
  std::unique_ptr<sim::FakeService> service = sim::FakeService::start();
  FeedClient client = check_client(service->origin() + "/update/norvik", "1.4.2");
};

// The reply's status and body, and the release or the sentence they give.
TEST_F(Feed, RepliesTable) {
  // One complete release object, reused below with padding, trailing junk and different statuses.
  const std::string full = R"({"version":"1.2.0","notes":"Fixes","url":"https://u/r.nrvb","signature":"s"})";
  // An empty error with no release means success and no release offered; an empty error with a
  // release means the fields must match it.
  struct Case {
    int status;
    std::string body;
    std::optional<Release> release;
    std::string error;  // when set, the failure's text
  } cases[] = {
      {204, full, std::nullopt, ""},
      {204, "not json", std::nullopt, ""},
      {200, full, Release{"1.2.0", "Fixes", "https://u/r.nrvb", "s"}, ""},
      {200, " \t\r\n" + full + "\n ", Release{"1.2.0", "Fixes", "https://u/r.nrvb", "s"}, ""},
      {200, R"({"signature":"s","pub_date":{"y":[1,2]},"url":"u","version":"2.0.0"})", Release{"2.0.0", {}, "u", "s"},
       ""},
      {200, R"({"version":"2.0.0","notes":null,"url":"u","signature":"s"})", Release{"2.0.0", {}, "u", "s"}, ""},
      {200, R"(["1.0.0-rc.1",null,"u","s"])", Release{"1.0.0-rc.1", {}, "u", "s"}, ""},
      {200, R"(["1.0.0","n","u","s"])", Release{"1.0.0", "n", "u", "s"}, ""},
      {200, "", {}, "The update server sent an unreadable reply."},
      {200, R"({"version":"2.0.0","url":"u"})", {}, "The update server sent an unreadable reply."},
      {200, R"({"version":"2.0.0","version":"2.0.1","url":"u","signature":"s"})", {},
       "The update server sent an unreadable reply."},
      {200, full + "x", {}, "The update server sent an unreadable reply."},
      {200, R"(["1.0.0",null,"u"])", {}, "The update server sent an unreadable reply."},
      {200, R"(["1.0.0",null,"u","s","x"])", {}, "The update server sent an unreadable reply."},
      {200, R"({"x":1,"version":"2.0.0","url":"u","signature":"s","x":2})", {},
       "The update server sent an unreadable reply."},
      {200, R"({"version":2,"url":"u","signature":"s"})", {}, "The update server sent an unreadable reply."},
      {200, R"({"version":"2.0.0","notes":5,"url":"u","signature":"s"})", {},
       "The update server sent an unreadable reply."},
      {404, full, {}, "The update server has no radio firmware release for the Wireless Pellion."},
      {400, "", {}, "The update server has no radio firmware release for the Wireless Pellion."},
      {500, full, {}, "The update server answered with HTTP 500."},
      {201, full, {}, "The update server answered with HTTP 201."},
      {203, full, {}, "The update server answered with HTTP 203."},
  };
  // The rules the table fixes: 204 is no release whatever the body; 200 takes an object or a
  // four-element array, surrounding whitespace is allowed, unknown keys are ignored, and null or
  // absent notes read as empty; duplicate keys, trailing text, wrong array lengths and wrong field
  // types are unreadable; 400 and 404 mean no release; any other status, 201 and 203 included, is
  // named by number.
  for (const auto& c : cases) {
    // Labels any failure with the case's status and body, since the table has no names.
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
    service->on("GET", kPath, sim::HttpReply{.status = c.status, .body = c.body});
    auto got = fetch_radio_release(client);
    // A failure case checks only the sentence and skips the release checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(full_text(got.error()), c.error);
      continue;
    }
    // Success is an expected holding an optional Release: the outer value must hold, and the inner
    // one must be present exactly when the case names a release.
    ASSERT_TRUE(got) << full_text(got.error());
    ASSERT_EQ(got->has_value(), c.release.has_value());
    if (!c.release) continue;
    EXPECT_EQ((*got)->version, c.release->version);
    EXPECT_EQ((*got)->notes, c.release->notes);
    EXPECT_EQ((*got)->url, c.release->url);
    EXPECT_EQ((*got)->signature, c.release->signature);
  }
}

// Exactly one request must arrive, so a 204 causes no retry.
TEST_F(Feed, SendsTheFixedPathAndTheUserAgent) {
  service->on("GET", kPath, sim::HttpReply::status_only(204));
  ASSERT_TRUE(fetch_radio_release(client));
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kPath);
  std::vector<std::string> agents;
  // Every user-agent header is collected, so a second copy of the header would fail the comparison
  // too.
  for (const auto& [name, value] : requests[0].headers)
    if (name == "user-agent") agents.push_back(value);
  EXPECT_EQ(agents, std::vector<std::string>{"corvane/1.4.2"});
}

// A body one byte over the cap fails as a request error whose text gives the cap, 1048576 bytes,
// and the full URL.
TEST_F(Feed, ABodyOverTheCapIsARequestFailure) {
  service->on("GET", kPath, sim::HttpReply{.status = 200, .body = std::string(kFeedReplyCap + 1, ' ')});
  auto got = fetch_radio_release(client);
  ASSERT_FALSE(got);
  EXPECT_EQ(full_text(got.error()), "The update request failed: reply body larger than 1048576 bytes for url (" +
                                        service->origin() + kPath + ").");
  // A 204 is no release whatever its body.
  service->on("GET", kPath, sim::HttpReply{.status = 204, .body = std::string(kFeedReplyCap, 'x')});
  // A 204 body of exactly the cap is neither over the cap nor read, so the fetch succeeds with no
  // release.
  auto none = fetch_radio_release(client);
  ASSERT_TRUE(none) << full_text(none.error());
  EXPECT_FALSE(none->has_value());
}

// The service holds back the reply head while the fetch runs on another thread against a manual
// clock. Once the request has arrived and the fetch waits on the clock, moving the clock 15 s ends
// its wait, so the time-out costs no real time.
TEST(FeedFailures, HeldHeadClosedPortAndPlainHttpElsewhere) {
  base::ManualClock clock;
  auto service = sim::FakeService::start();
  service->on("GET", kPath, sim::HttpReply{.body = "{}", .hold_head = true});
  auto held = std::async(std::launch::async,
                         [&] { return fetch_radio_release(check_client(service->origin() + "/update/norvik", "1", clock)); });
  ASSERT_TRUE(service->wait_for_requests(1));
  ASSERT_TRUE(clock.wait_for_sleeper_after(clock.now(), 10s));
  clock.advance(15s);
  auto late = held.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(full_text(late.error()), "The update server did not answer in time.");
  // Lets the held reply go, so the service can shut down.
  service->release();

  // The service started here is destroyed at the end of the block, leaving an origin whose port
  // refuses connections.
  std::string closed;
  {
    auto gone = sim::FakeService::start();
    closed = gone->origin();
  }
  auto refused = fetch_radio_release(check_client(closed + "/update/norvik", "1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(full_text(refused.error()), "Cannot reach the update server. Check the internet connection.");

  // A plain http address is refused before any connection is made, and the sentence quotes the
  // full URL with the feed's path added.
  auto plain = fetch_radio_release(check_client("http://updates.example.invalid/update/norvik", "1"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(full_text(plain.error()),
            "The update request failed: refused address (only https is allowed) for url "
            "(http://updates.example.invalid/update/norvik/io-norvik-wireless-pellion/pellion2/0.0.0).");
}

// The error builders are checked directly: a client set-up error is prefixed, and the release
// request's error has no cause chained under it.
TEST(FeedErrors, ClientSetUpAndUnreadableReply) {
  dorn::net::HttpError build{dorn::net::HttpError::Kind::Build, "invalid value for header User-Agent", "https://x/"};
  EXPECT_EQ(full_text(http_client_error(build)), "could not set up the HTTP client: " + build.text());
  EXPECT_EQ(full_text(unreadable_reply_error()), "The update server sent an unreadable reply.");
  // The request's sentence carries only itself.
  EXPECT_EQ(release_request_error(build)->cause, nullptr);

  // A user agent no request can carry: the transfer is never set up.
  auto bad_agent = fetch_radio_release(check_client("https://updates.example.invalid/update/norvik", "2.1\n1"));
  ASSERT_FALSE(bad_agent);
  EXPECT_TRUE(full_text(bad_agent.error()).starts_with("could not set up the HTTP client: invalid value for header"))
      << full_text(bad_agent.error());
}

// is_newer_version(a, b) is true only when a is strictly above b. The cases fix numeric order of
// parts (1.10.0 over 1.9.0), a release over its pre-releases, numeric identifiers compared as
// numbers (rc.10 over rc.2), text identifiers over numeric ones, a longer pre-release over its
// prefix, and build metadata ignored, so neither 1.0.0+b.1 nor 1.0.0+b.2 is newer than the other.
TEST(Versions, Cases) {
  struct Case {
    std::string a, b;
    bool newer;
  } cases[] = {
      {"1.2.3", "1.2.3", false},       {"1.10.0", "1.9.0", true},       {"1.9.0", "1.10.0", false},
      {"1.0.0", "1.0.0-rc.1", true},   {"1.0.0-rc.1", "1.0.0", false},  {"1.0.0-rc.2", "1.0.0-rc.10", false},
      {"1.0.0-rc.10", "1.0.0-rc.2", true}, {"1.0.0-beta", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true}, {"1.0.0-alpha", "1.0.0-1", true},
      {"1.0.0+b.2", "1.0.0+b.1", false}, {"1.0.0+b.1", "1.0.0+b.2", false}, {"2.0.0+x", "1.9.9", true},
  };
  for (const auto& c : cases) {
    auto got = is_newer_version(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " " << c.b << ": " << full_text(got.error());
    EXPECT_EQ(*got, c.newer) << c.a << " over " << c.b;
  }
  // Each malformed string is rejected in either position with the same sentence naming it: missing
  // or extra parts, a prefix, whitespace, leading zeros, empty identifiers, an empty string, and
  // characters outside the allowed set.
  for (std::string bad : {"1.2", "v1.2.3", "1.2.3 ", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          "1.2.3.4", "", "1.2.x", "1.2.3-a_b"}) {
    auto as_candidate = is_newer_version(bad, "1.0.0");
    ASSERT_FALSE(as_candidate) << bad;
    EXPECT_EQ(full_text(as_candidate.error()), "The update server sent an unreadable version: " + bad + ".");
    auto as_reference = is_newer_version("1.0.0", bad);
    ASSERT_FALSE(as_reference) << bad;
    EXPECT_EQ(full_text(as_reference.error()), "The update server sent an unreadable version: " + bad + ".");
  }
}

// python3-semver's compare is the oracle on pairs that differ outside their build metadata.
TEST(Versions, AgreeWithPythonSemver) {
  // 28 versions, one with a major part too large for a signed 64-bit integer, so the comparison
  // must not depend on fitting parts into one.
  const std::vector<std::string> versions = {
      "0.0.0", "0.0.1", "0.1.0", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0", "1.10.0", "1.9.99",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1", "1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-a-b", "1.0.0-A", "1.0.0-0a", "1.0.0-alpha.1.x",
      "1.0.0+build.9", "1.0.0-rc.1+sha.abc", "12345678901234567890.0.0", "2.0.0-x.7.z.92",
  };
  // Every ordered pair, a version with itself included, goes on its own line: 28 × 28 = 784 lines.
  std::ostringstream pairs;
  for (const auto& a : versions)
    for (const auto& b : versions) pairs << a << " " << b << "\n";
  std::string input_path = ::testing::TempDir() + "semver_pairs.txt";
  FILE* in = std::fopen(input_path.c_str(), "w");
  ASSERT_NE(in, nullptr);
  std::fputs(pairs.str().c_str(), in);
  std::fclose(in);
  // The script prints semver.compare's result for each line, so a positive number means the first
  // version is newer.
  std::string cmd = "/usr/bin/python3 -c 'import semver,sys\nfor l in open(sys.argv[1]):\n a,b=l.split()\n "
        "print(semver.compare(a,b))' " +
        input_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A nonzero exit status, for example when the semver module cannot be imported, fails here with
  // a hint.
  ASSERT_EQ(::pclose(p), 0) << "python3-semver is needed (scripts/setup)";
  std::istringstream results(out);
  size_t compared = 0;
  for (const auto& a : versions)
    for (const auto& b : versions) {
      int want = 0;
      // The results are read in the same nested order the pairs were written, so line k answers
      // pair k.
      ASSERT_TRUE(results >> want) << a << " " << b;
      auto newer = is_newer_version(a, b);
      ASSERT_TRUE(newer) << a << " " << b;
      EXPECT_EQ(*newer, want > 0) << a << " over " << b << ": semver says " << want;
      ++compared;
    }
  // Guards against a loop that ends early without comparing every pair.
  EXPECT_EQ(compared, versions.size() * versions.size());
}

}  // namespace
