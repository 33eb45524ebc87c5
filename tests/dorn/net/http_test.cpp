/*
 * Tests of the HTTP client against sim::FakeService instances listening on loopback. They cover
 * default headers, large posts, status replies and texts, path-segment encoding and redirect
 * rules. They also cover the scheme rule, which refuses non-https addresses that are not loopback,
 * plus TLS checks, body caps, header validation, clean exit with a request in flight, connection
 * errors and deadlines. The Net fixture starts a fresh service per test and uses total_timeout;
 * deadline tests give the client a base::ManualClock, so time moves only when a test calls
 * advance. fetch reads the whole body up to a byte cap, while send returns a reply whose body is
 * read later with read_body.
 */
#include "dorn/net/http.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "sim/fake_service.h"

using namespace std::chrono_literals;
using dorn::net::HttpError;

namespace {

// A new service per test means request indexes such as requests().at(0) count only that test's
// traffic.
struct Net : ::testing::Test {
  std::unique_ptr<sim::FakeService> service = sim::FakeService::start();
  dorn::net::Options options{.timeouts = dorn::net::total_timeout()};

  dorn::net::Request get(std::string path) { return dorn::net::Request{.url = service->origin() + path}; }
};

// Runs `call` on a thread and moves the manual clock on until it returns, so a held reply meets its
// deadline however the threads are scheduled.
template <class F>
auto run_past_deadlines(base::ManualClock& clock, F call) {
  // Polls every 20 ms and advances the clock 31 s whenever the call is still running, for up to
  // 1000 rounds, so the first advance already passes a 30 s limit; done.get() rethrows if the call
  // threw.
  auto done = std::async(std::launch::async, std::move(call));
  for (int i = 0; i < 1000 && done.wait_for(20ms) != std::future_status::ready; ++i) clock.advance(31s);
  return done.get();
}

// The header names are listed in full, so any extra default header, or a change in order, fails
// the test.
TEST_F(Net, GetSendsOnlyTheDefaultHeadersAndReadsTheBody) {
  service->on("GET", "/a", sim::HttpReply::text("hello"));
  auto r = dorn::net::fetch(get("/a"), options, 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  auto req = service->requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("accept"), "*/*");
  std::vector<std::string> names;
  for (const auto& [name, value] : req.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "accept"}));
}

// The server gets the exact 2 MiB body with no expect header, so the client sends the body
// straight away.
TEST_F(Net, LargePostGoesOutWithoutExpectContinue) {
  service->on("POST", "/p", sim::HttpReply::json("{}"));
  std::string body(2 * dorn::net::kMiB, 'x');
  auto r = dorn::net::fetch(dorn::net::post_json(service->origin() + "/p", body), options, 100);
  ASSERT_TRUE(r) << r.error().text();
  auto req = service->requests().at(0);
  EXPECT_FALSE(req.has_header("expect"));
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.body, body);
}

// send turns a 404 into a reply rather than an error; header lookup ignores case, so CONTENT-type
// finds content-type.
TEST_F(Net, FailureStatusesAreRepliesWithTheirStatus) {
  service->on("GET", "/gone", sim::HttpReply::text("<html>", 404));
  auto r = dorn::net::send(get("/gone"), options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 404);
  EXPECT_EQ(r->header("CONTENT-type"), "text/plain");
}

// An unknown code still gives a line with its number; status_error keeps the code in status and
// names its class, client error for 404.
TEST(NetTexts, StatusLinesAndStatusErrors) {
  EXPECT_EQ(dorn::net::status_line(404), "404 Not Found");
  EXPECT_EQ(dorn::net::status_line(500), "500 Internal Server Error");
  EXPECT_EQ(dorn::net::status_line(401), "401 Unauthorized");
  EXPECT_EQ(dorn::net::status_line(599), "599 <unknown status code>");
  EXPECT_EQ(dorn::net::status_error(404, "https://x/y").text(), "HTTP status client error (404 Not Found) for url (https://x/y)");
  EXPECT_EQ(dorn::net::status_error(503, "https://x").status, 503);
}

// Unreserved characters pass through unchanged; "." and ".." are escaped only as whole segments
// while "..." stays, and non-ASCII is percent-encoded byte by byte from its UTF-8 form.
TEST(NetTexts, PathSegments) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"aBc-1_2.x~", "aBc-1_2.x~"}, {"a/b", "a%2Fb"}, {"a b%", "a%20b%25"}, {"..", "%2E%2E"},
               {".", "%2E"},                 {"...", "..."},  {"é", "%C3%A9"},      {"?#", "%3F%23"}};
  for (const auto& c : cases) EXPECT_EQ(dorn::net::encode_path_segment(c.in), c.out) << c.in;
}

// On a 302 to another origin the authorization header is dropped; a 303 turns POST into GET
// without content-type; a 307 keeps method and body; and a relative Location resolves against the
// current origin.
TEST_F(Net, RedirectsAreFollowedWithTheirMethodRules) {
  auto other = sim::FakeService::start();
  other->on("GET", "/final", sim::HttpReply::text("done"));
  other->on("POST", "/final", sim::HttpReply::text("posted"));
  service->on("GET", "/302", sim::HttpReply::redirect(302, other->origin() + "/final"));
  service->on("POST", "/303", sim::HttpReply::redirect(303, other->origin() + "/final"));
  service->on("POST", "/307", sim::HttpReply::redirect(307, other->origin() + "/final"));
  service->on("GET", "/rel", sim::HttpReply::redirect(301, "/here"));
  service->on("GET", "/here", sim::HttpReply::text("relative"));

  auto request = get("/302");
  request.headers.push_back({"authorization", "bearer secret"});
  auto a = dorn::net::fetch(request, options, 100);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->body, "done");
  EXPECT_FALSE(other->requests().at(0).has_header("authorization"));  // another origin

  auto b = dorn::net::fetch(dorn::net::post_json(service->origin() + "/303", "{}"), options, 100);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->body, "done");
  // other's request log grows across the calls, so the 303 hop is at index 1 and the 307 hop at
  // index 2.
  EXPECT_EQ(other->requests().at(1).method, "GET");
  EXPECT_FALSE(other->requests().at(1).has_header("content-type"));

  auto c = dorn::net::fetch(dorn::net::post_json(service->origin() + "/307", "{\"k\":1}"), options, 100);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->body, "posted");
  EXPECT_EQ(other->requests().at(2).body, "{\"k\":1}");

  auto d = dorn::net::fetch(get("/rel"), options, 100);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->body, "relative");
}

TEST_F(Net, OnlyHttpsLeavesTheMachine) {
  service->on("GET", "/to-http", sim::HttpReply::redirect(302, "http://example.invalid/x"));
  service->on("GET", "/to-ftp", sim::HttpReply::redirect(302, "ftp://127.0.0.1/x"));
  service->on("GET", "/loop", sim::HttpReply::redirect(302, "/loop"));
  service->on("GET", "/to-lookalike", sim::HttpReply::redirect(302, "http://127.0.0.1.evil.example/x"));
  struct Case {
    std::string url;
    HttpError::Kind kind;
    std::string_view text;
  } cases[] = {
      {"http://example.invalid/x", HttpError::Kind::Url, "refused address (only https is allowed)"},
      {"ftp://127.0.0.1/x", HttpError::Kind::Url, "refused address (only https is allowed)"},
      {"http://127.evil.example/x", HttpError::Kind::Url, "refused address (only https is allowed)"},
      {"http://localhost.evil.example/x", HttpError::Kind::Url, "refused address (only https is allowed)"},
      {"not a url", HttpError::Kind::Url, "invalid address"},
      {service->origin() + "/to-http", HttpError::Kind::Url, "redirect to a refused address"},
      {service->origin() + "/to-ftp", HttpError::Kind::Url, "redirect to a refused address"},
      {service->origin() + "/to-lookalike", HttpError::Kind::Url, "redirect to a refused address"},
      {service->origin() + "/loop", HttpError::Kind::Url, "too many redirects"},
  };
  // Plain-http hosts that merely begin with a loopback name or number are refused like any other
  // http host, and redirect targets are checked before the hop, so refused ones never reach the
  // network.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = dorn::net::fetch(dorn::net::Request{.url = c.url}, options, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
  }
  EXPECT_EQ(service->request_count(), 14u);  // 1 + 1 + 1 + 11 hops of the loop; nothing went elsewhere
}

// localhost, any 127.x.x.x address and [::1] pass the scheme rule; a connection failure is
// accepted, and only a Url refusal fails the test.
TEST_F(Net, PlainHttpReachesEveryLoopbackAddress) {
  service->on("GET", "/a", sim::HttpReply::text("hello"));
  const std::string port = std::to_string(service->port());
  auto ok = dorn::net::fetch(dorn::net::Request{.url = "http://localhost:" + port + "/a"}, options, 100);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "hello");
  // Nothing listens there, but the address passes the scheme rule and is tried.
  for (const std::string host : {"127.0.0.2", "127.255.255.254", "[::1]"}) {
    SCOPED_TRACE(host);
    auto r = dorn::net::fetch(dorn::net::Request{.url = "http://" + host + ":" + port + "/a"}, options, 100);
    if (!r) {
      EXPECT_NE(r.error().kind, HttpError::Kind::Url) << r.error().text();
    }
  }
}

// Over TLS with certificates of the tests' authority, which the client trusts in place of the
// system's.
TEST(NetTls, HttpsIsCheckedAndKeptHttps) {
  auto good = sim::FakeService::start_tls();
  auto unknown_authority = sim::FakeService::start_tls(sim::TlsCertificate::Untrusted);
  auto other_name = sim::FakeService::start_tls(sim::TlsCertificate::OtherName);
  auto plain = sim::FakeService::start();
  // Every service answers /a, so any request that reached a refused service would show in its
  // request_count.
  for (auto* s : {good.get(), unknown_authority.get(), other_name.get(), plain.get()})
    s->on("GET", "/a", sim::HttpReply::text("hello"));
  good->on("GET", "/to-http", sim::HttpReply::redirect(302, plain->origin() + "/a"));
  good->on("POST", "/echo", [](const sim::HttpRequest& r) { return sim::HttpReply::json(r.body); });

  auto ok = dorn::net::fetch(dorn::net::post_json(good->origin() + "/echo", R"({"k":1})"), {}, 100);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, R"({"k":1})");

  struct Case {
    std::string name, url;
    HttpError::Kind kind;
    std::string text;
  } cases[] = {
      {"unknown authority", unknown_authority->origin() + "/a", HttpError::Kind::Tls,
       "SSL certificate problem: unable to get local issuer certificate for url (" + unknown_authority->origin() +
           "/a)"},
      {"another name", other_name->origin() + "/a", HttpError::Kind::Tls,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1' for url (" +
           other_name->origin() + "/a)"},
      {"https to http", good->origin() + "/to-http", HttpError::Kind::Url,
       "redirect to a refused address (only https is allowed) for url (" + plain->origin() + "/a)"},
  };
  // Each error text ends with the url that failed; for the redirect case that is the refused
  // target, not the requested address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dorn::net::fetch({.url = c.url}, {}, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Certificate failures end the exchange before any request is read, and the refused redirect
  // target is never contacted.
  EXPECT_EQ(unknown_authority->request_count(), 0u);
  EXPECT_EQ(other_name->request_count(), 0u);
  EXPECT_EQ(plain->request_count(), 0u);
}

// The cap is inclusive: a 1000-byte body passes a cap of 1000 and fails one of 999.
TEST_F(Net, BodiesAreCapped) {
  service->on("GET", "/big", sim::HttpReply::text(std::string(1000, 'x')));
  EXPECT_TRUE(dorn::net::fetch(get("/big"), options, 1000));
  auto r = dorn::net::fetch(get("/big"), options, 999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::TooLarge);
  EXPECT_TRUE(r.error().text().starts_with("reply body larger than 999 bytes")) << r.error().text();
}

// A 17 MiB body against a 16 MiB cap ends in TooLarge instead of a reply.
TEST_F(Net, HugeBodyStopsAtTheCap) {
  service->on("GET", "/huge", sim::HttpReply::text(std::string(17 * dorn::net::kMiB, 'x')));
  auto r = dorn::net::fetch(get("/huge"), options, 16 * dorn::net::kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::TooLarge);
}

// A newline in a header value fails as Build before anything is sent, so the server records no
// request.
TEST_F(Net, BadHeaderValuesSendNothing) {
  auto request = get("/a");
  request.headers.push_back({"authorization", "bearer a\nb"});
  auto r = dorn::net::fetch(request, options, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Build);
  EXPECT_EQ(service->request_count(), 0u);
}

// A process that ends (its exit handlers run) while an https request of another thread is under
// way ends cleanly, every time.
TEST(NetQuit, EndingWithARequestInFlight) {
  // Repeated 30 times because the outcome depends on how exit and the other thread interleave;
  // every run must exit normally with status 0, and a signal death is reported by number.
  for (int run = 1; run <= 30; ++run) {
    SCOPED_TRACE(run);
    char* argv[] = {const_cast<char*>(HTTP_QUIT_PROBE), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, HTTP_QUIT_PROBE, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
}

// The service is destroyed when the block ends, leaving its origin pointing at a port nothing
// listens on.
TEST(NetConnect, ClosedPortIsAConnectionError) {
  std::string origin;
  {
    auto gone = sim::FakeService::start();
    origin = gone->origin();
  }
  auto r = dorn::net::fetch(dorn::net::Request{.url = origin + "/x"}, {}, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Connect) << r.error().text();
}

// All three held replies must end in Timeout: total_timeout covers both a held head and a held
// body, and head_and_body_timeouts covers a held head.
TEST_F(Net, DeadlinesOnTheClock) {
  base::ManualClock clock;
  service->on("GET", "/slow-head", sim::HttpReply{.body = "x", .hold_head = true});
  service->on("GET", "/slow-body", sim::HttpReply{.body = "x", .hold_body = true});
  struct Case {
    std::string_view name, path;
    dorn::net::Timeouts timeouts;
  } cases[] = {
      {"whole exchange, slow head", "/slow-head", dorn::net::total_timeout()},
      {"whole exchange, slow body", "/slow-body", dorn::net::total_timeout()},
      {"head deadline", "/slow-head", dorn::net::head_and_body_timeouts()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dorn::net::Options o{.timeouts = c.timeouts, .clock = &clock};
    auto r = run_past_deadlines(clock, [&] { return dorn::net::fetch(get(std::string(c.path)), o, 100); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout) << r.error().text();
  }
  // The device layer's split: the head arrives, the body gets a deadline of its own.
  dorn::net::Options o{.timeouts = dorn::net::head_and_body_timeouts(), .clock = &clock};
  // send returns once the head arrives, and read_body then runs under its own deadline.
  auto reply = dorn::net::send(get("/slow-body"), o);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status(), 200);
  auto body = run_past_deadlines(clock, [&] { return reply->read_body(100); });
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpError::Kind::Timeout);
  // Lets the held reply go before the fixture's service is destroyed.
  service->release();
}

// A reply held until the clock stands just inside a limit still arrives: the transfer is found
// waiting for a deadline later than that moment (a shorter limit would have ended its wait) and
// then reads the reply.
TEST(NetDeadlines, JustInsideEachLimitSucceeds) {
  // Advancing to 1 ms short of each limit still succeeds, so the whole exchange runs to at least
  // 15 s and the head to at least 30 s.
  base::ManualClock clock;
  struct Case {
    std::string_view name;
    dorn::net::Timeouts timeouts;
    sim::HttpReply reply;
    std::chrono::nanoseconds limit;
  } cases[] = {
      {"whole exchange", dorn::net::total_timeout(), {.body = "x", .hold_body = true}, 15s},
      {"head", dorn::net::head_and_body_timeouts(), {.body = "x", .hold_head = true}, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = sim::FakeService::start();
    service->on("GET", "/slow", c.reply);
    dorn::net::Options o{.timeouts = c.timeouts, .clock = &clock};
    auto done = std::async(std::launch::async,
                           [&] { return dorn::net::fetch({.url = service->origin() + "/slow"}, o, 100); });
    // Waiting for the request makes the clock move only after the transfer has started, so the
    // limit counts from before the advance.
    ASSERT_TRUE(service->wait_for_requests(1));
    clock.advance(c.limit - 1ms);
    // The client must be found sleeping toward a deadline later than now before the reply is
    // released, proving the limit had not yet fired.
    EXPECT_TRUE(clock.wait_for_sleeper_after(clock.now(), 10s));
    service->release();
    auto r = done.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "x");
  }

  // The body's 30 seconds start when it is read, not when the request went out: read 29 s after the
  // head, it still arrives 58 s after sending.
  auto service = sim::FakeService::start();
  service->on("GET", "/slow-body", sim::HttpReply{.body = "late", .hold_body = true});
  dorn::net::Options o{.timeouts = dorn::net::head_and_body_timeouts(), .clock = &clock};
  auto reply = dorn::net::send({.url = service->origin() + "/slow-body"}, o);
  ASSERT_TRUE(reply) << reply.error().text();
  // After 29 s the body reader must be found waiting past the head's 30 s deadline; a further 29
  // s, 58 s after sending, still succeeds.
  const base::SteadyTime head_deadline = clock.now() + 30s;
  clock.advance(29s);
  auto body = std::async(std::launch::async, [&] { return reply->read_body(100); });
  EXPECT_TRUE(clock.wait_for_sleeper_after(head_deadline, 10s));
  clock.advance(29s);
  EXPECT_TRUE(clock.wait_for_sleeper_after(clock.now(), 10s));
  service->release();
  auto text = body.get();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "late");
}

TEST_F(Net, HeldBodyArrivesOnceReleased) {
  service->on("GET", "/slow-body", sim::HttpReply{.body = "late", .hold_body = true});
  // Without a manual clock, the real clock runs, and the held body arrives as soon as it is
  // released.
  auto reply = dorn::net::send(get("/slow-body"), {.timeouts = dorn::net::head_and_body_timeouts()});
  ASSERT_TRUE(reply);
  service->release();
  auto body = reply->read_body(100);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "late");
}

}  // namespace
