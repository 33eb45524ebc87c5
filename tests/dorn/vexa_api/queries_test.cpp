/*
 * Tests the Vexa query functions against a local fake HTTP service. The functions covered are the
 * latest-firmware lookup by layout, its failure texts and statuses, the GraphQL revision-title
 * query and the exact request it sends, and blocking_get's separate head and body time-outs on a
 * manual clock. Each fixture test gets a fresh service; routes are registered with on() before the
 * call that reaches them, and requests() keeps what arrived in order.
 */
#include "dorn/vexa_api/queries.h"

#include <gtest/gtest.h>

#include <future>

#include "sim/fake_service.h"

using namespace std::chrono_literals;

namespace {

using dorn::vexa_api::VexaFetchError;

// A new fake service is started for every TEST_F, so routes and recorded requests never carry over
// between tests.
struct Queries : ::testing::Test {
  std::unique_ptr<sim::FakeService> service = sim::FakeService::start();
};

TEST_F(Queries, KnownRevisionSendsNothing) {
  std::string origin;
  {
    // This service is destroyed at the end of the block, so origin names a server that no longer
    // answers; success below shows the known revision is returned without any request.
    auto gone = sim::FakeService::start();
    origin = gone->origin();
  }
  auto r = dorn::vexa_api::fetch_latest_firmware(origin, "pellion", "x", std::string("rev1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "rev1");
}

TEST_F(Queries, LatestFirmwareAddresses) {
  // Paths are matched as given: "default" and "Default" are separate routes, and the layout "a/b"
  // must arrive percent-encoded as a%2Fb.
  service->on("GET", "/firmware/latest/pellion/default", sim::HttpReply::json(R"({"latest":"d1"})"));
  // An extra field before "latest" is ignored.
  service->on("GET", "/firmware/latest/Default", sim::HttpReply::json(R"({"other":1,"latest":"D2"})"));
  // A bare array holding one string is also accepted as the answer.
  service->on("GET", "/firmware/latest/a%2Fb", sim::HttpReply::json(R"(["e3"])"));
  // The redirect is followed to the "Default" route, so "moved" yields D2.
  service->on("GET", "/firmware/latest/moved", sim::HttpReply::redirect(302, "/firmware/latest/Default"));
  struct Case {
    std::string layout, want;
  } cases[] = {{"default", "d1"}, {"Default", "D2"}, {"a/b", "e3"}, {"moved", "D2"}};
  for (const auto& c : cases) {
    auto r = dorn::vexa_api::fetch_latest_firmware(service->origin(), "pellion", c.layout, std::nullopt);
    ASSERT_TRUE(r) << c.layout << ": " << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(Queries, LatestFirmwareFailures) {
  // Layout "x" has no route until a case registers one, so the 404 case must stay first; each
  // later case replaces the route.
  const std::string url = service->origin() + "/firmware/latest/x";
  struct Case {
    std::string name;
    std::optional<sim::HttpReply> reply;
    // Compared with starts_with, so only the beginning of the error text is pinned.
    std::string text;  // prefix
    // Set only when the failure is an HTTP status; decoding failures carry no status.
    std::optional<long> status;
  } cases[] = {
      {"404", std::nullopt, "Network error: HTTP status client error (404 Not Found) for url (" + url + ")", 404},
      {"503", sim::HttpReply::status_only(503), "Network error: HTTP status server error (503 Service Unavailable)", 503},
      {"no latest", sim::HttpReply::json(R"({"version":"1"})"),
       "Network error: error decoding response body: missing field `latest`", std::nullopt},
      {"not a record", sim::HttpReply::json(R"("v")"),
       "Network error: error decoding response body: invalid type: string \"v\", expected struct LatestResponse",
       std::nullopt},
      {"latest twice", sim::HttpReply::json(R"({"latest":"a","latest":"b"})"),
       "Network error: error decoding response body: duplicate field `latest`", std::nullopt},
      {"null latest", sim::HttpReply::json(R"({"latest":null})"),
       "Network error: error decoding response body: invalid type: null, expected a string", std::nullopt},
      {"huge body", sim::HttpReply::json(std::string(dorn::vexa_api::kReplyCap + 1, ' ')),
       "Network error: reply body larger than", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a reply leaves the route unset and relies on the service's 404.
    if (c.reply) service->on("GET", "/firmware/latest/x", *c.reply);
    auto r = dorn::vexa_api::fetch_latest_firmware(service->origin(), "pellion", "x", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VexaFetchError::Kind::Network);
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    EXPECT_EQ(r.error().status(), c.status);
  }
}

// invalid_url has a fixed text, while from_firmware only guarantees the "Firmware error: " prefix;
// rfind(prefix, 0) == 0 is a starts-with test.
TEST(QueriesTexts, ErrorTexts) {
  EXPECT_EQ(VexaFetchError::invalid_url().text(), "Not a valid Vexa URL");
  EXPECT_EQ(VexaFetchError::from_firmware(dorn::core::TransportError::Timeout{}).text().rfind("Firmware error: ", 0), 0u);
}

TEST(QueriesTexts, TitleDocumentIsPinned) {
  constexpr std::string_view kWritten =
      "query ($hashId: String!, $revisionId: String!, $geometry: String) "
      "{layout(hashId: $hashId, revisionId: $revisionId, geometry: $geometry) "
      "{revision { title }}}";
  // Pinning the length as well as the text makes any edit to the literal show up as a count change
  // too.
  EXPECT_EQ(kWritten.size(), 158u);
  EXPECT_EQ(dorn::vexa_api::kTitleDocument, kWritten);
}

TEST_F(Queries, RevisionTitle) {
  struct Case {
    std::string name;
    sim::HttpReply reply;
    std::optional<std::string> title;
  } cases[] = {
      {"title", sim::HttpReply::json(R"({"data":{"layout":{"revision":{"title":"Winter"}}}})"), "Winter"},
      {"data null", sim::HttpReply::json(R"({"data":null})"), std::nullopt},
      {"no title", sim::HttpReply::json(R"({"data":{"layout":{"revision":{}}}})"), std::nullopt},
      {"errors only", sim::HttpReply::json(R"({"errors":[{"message":"nope"}]})"), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the reply on the same route; a null data, a missing title or an
    // errors-only reply all give nullopt rather than an error.
    service->on("POST", "/graphql", c.reply);
    auto r = dorn::vexa_api::fetch_revision_title(service->origin(), "h", "r", "pellion");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.title);
  }
  // This is the request from the first case. The expected body lists variables as geometry,
  // hashId, revisionId, which is not the order the query declares them.
  auto req = service->requests().at(0);
  EXPECT_EQ(req.body, "{\"query\":\"" + std::string(dorn::vexa_api::kTitleDocument) +
                          "\",\"variables\":{\"geometry\":\"pellion\",\"hashId\":\"h\",\"revisionId\":\"r\"}}");
  EXPECT_FALSE(req.has_header("authorization"));
  EXPECT_EQ(req.header("content-type"), "application/json");

  // A layout of the wrong JSON type is a decode error naming GqlLayout, unlike the null cases
  // above.
  service->on("POST", "/graphql", sim::HttpReply::json(R"({"data":{"layout":1}})"));
  auto wrong = dorn::vexa_api::fetch_revision_title(service->origin(), "h", "r", "pellion");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("expected struct GqlLayout"), std::string::npos) << wrong.error().text();
}

TEST_F(Queries, BlockingGetWithASlowHeadAndASlowBody) {
  base::ManualClock clock;
  service->on("GET", "/head", sim::HttpReply{.body = "x", .hold_head = true});
  service->on("GET", "/body", sim::HttpReply{.status = 404, .body = "firmware", .hold_body = true});
  // Runs the call on its own thread and, while it is not done, advances the manual clock 31 s per
  // 20 ms poll. Each step passes a 30 s limit, and 1000 polls bound the loop.
  auto wait = [&](auto call) {
    auto done = std::async(std::launch::async, std::move(call));
    for (int i = 0; i < 1000 && done.wait_for(20ms) != std::future_status::ready; ++i) clock.advance(31s);
    return done.get();
  };
  // The head is held, so the request can only end by timing out on the clock.
  auto head = wait([&] { return dorn::vexa_api::blocking_get(service->origin() + "/head", clock); });
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, dorn::net::HttpError::Kind::Timeout);

  // The head is sent at once, so this returns without advancing the clock, and a 404 still comes
  // back as a reply.
  auto reply = dorn::vexa_api::blocking_get(service->origin() + "/body", clock);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status(), 404);  // returned whatever its status, body unread
  // Only the body is held now, so reading it times out on its own limit.
  auto body = wait([&] { return reply->read_body(100); });
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, dorn::net::HttpError::Kind::Timeout);
  // Lets the held replies go before the test ends.
  service->release();
}

// The head may come just before its 30 seconds are up, and the body, read 29 s later, still has
// 30 seconds of its own: each wait is found pending at the moment just inside its limit.
TEST(QueriesDeadlines, JustInsideTheHeadAndBodyLimitsSucceeds) {
  base::ManualClock clock;
  auto service = sim::FakeService::start();
  service->on("GET", "/firmware", sim::HttpReply{.body = "image", .hold_head = true});
  auto got = std::async(std::launch::async,
                        [&] { return dorn::vexa_api::blocking_get(service->origin() + "/firmware", clock); });
  // Advancing the clock before the request has arrived would start the head's limit late.
  ASSERT_TRUE(service->wait_for_requests(1));
  // Brings the clock to 29.999 s past the request; the check below must still find the get waiting
  // rather than timed out.
  clock.advance(30s - 1ms);
  EXPECT_TRUE(clock.wait_for_sleeper_after(clock.now(), 10s));
  service->release();
  auto reply = got.get();
  ASSERT_TRUE(reply) << reply.error().text();

  auto slow = sim::FakeService::start();
  slow->on("GET", "/firmware", sim::HttpReply{.body = "image", .hold_body = true});
  auto held = dorn::vexa_api::blocking_get(slow->origin() + "/firmware", clock);
  ASSERT_TRUE(held) << held.error().text();
  // The head's limit would end here if the body shared it.
  const base::SteadyTime head_deadline = clock.now() + 30s;
  clock.advance(29s);
  auto body = std::async(std::launch::async, [&] { return held->read_body(100); });
  // The body reader is still waiting past the head's deadline, so the body has its own limit,
  // counted from the read.
  EXPECT_TRUE(clock.wait_for_sleeper_after(head_deadline, 10s));
  // Another 29.999 s from the start of the read, which is still inside the body's 30 s.
  clock.advance(30s - 1ms);
  EXPECT_TRUE(clock.wait_for_sleeper_after(clock.now(), 10s));
  slow->release();
  auto bytes = body.get();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, "image");
}

}  // namespace
