/*
 * Pins the layout query text and the request body built around it, the base address lists, the
 * error wording, and how query_layout and fetch_text behave against a local fake HTTP service.
 * Each QueryLayout test starts its own fake service, registers a reply for POST /graphql, calls
 * query_layout, and checks either the layout text returned or the error's user text. The timing
 * tests run the query on another thread while the test thread moves a ManualClock, so the time
 * limit is reached without real waiting. In those tests the held reply body is released at the
 * end.
 */
#include "cvn/cloud/service.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>

#include "cvn/cloud/layout_document.h"
#include "sim/fake_service.h"

using namespace std::chrono_literals;

namespace {

// Hashes the bytes with libsodium's SHA-256 and writes the 32-byte digest as 64 lowercase hex
// digits, two per byte ("{:02x}" turns 0x0a into "0a"), so a whole document can be compared
// against one fixed string.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Any edit to the query text, even to whitespace, changes the length or the digest and fails here;
// the prefix and suffix checks then show which end of the text moved.
TEST(VexaService, GetLayoutDocumentIsPinned) {
  EXPECT_EQ(cvn::cloud::kGetLayoutDocument.size(), 1228u);
  EXPECT_EQ(sha256_hex(cvn::cloud::kGetLayoutDocument),
            "fd1176f0f2d32a2c2dd2448f984447a003c87c90b33980786735c9e1e610591e");
  EXPECT_TRUE(cvn::cloud::kGetLayoutDocument.starts_with("\nquery getLayout("));
  EXPECT_TRUE(cvn::cloud::kGetLayoutDocument.ends_with("    }\n}\n"));
}

TEST(VexaService, RequestBodyCarriesEveryVariableAsAString) {
  // The query travels as a JSON string, so the expected body takes the JSON library's own escaping
  // of it rather than a hand-escaped copy.
  std::string doc = base::json::Json(std::string(cvn::cloud::kGetLayoutDocument)).dump();
  // Members come out in alphabetical order at both levels, and an empty geometry is still sent as
  // an empty string, not left out and not null.
  EXPECT_EQ(cvn::cloud::layout_request_body("h1", "r1", ""),
            "{\"operationName\":\"getLayout\",\"query\":" + doc +
                ",\"variables\":{\"geometry\":\"\",\"hashId\":\"h1\",\"revisionId\":\"r1\"}}");
}

TEST(VexaService, BaseUrls) {
  cvn::cloud::Origins o{.production = "https://p", .staging = "https://s"};
  // Staging is added only when the flag is true, and it comes after production in the list.
  EXPECT_EQ(cvn::cloud::base_urls(o, false), (std::vector<std::string>{"https://p"}));
  EXPECT_EQ(cvn::cloud::base_urls(o, true), (std::vector<std::string>{"https://p", "https://s"}));
}

TEST(VexaService, StartupDataLivesOnTheConfiguratorSite) {
  const auto& o = cvn::cloud::default_origins();
  // The startup data address is the configurator origin joined to a file name, which is one reason
  // every origin must have no trailing slash: with one, the joined address would contain "//".
  EXPECT_EQ(o.startup_data, o.configurator + "/corvane-startup-data.json");
  for (const std::string* origin : {&o.production, &o.staging, &o.assets, &o.configurator}) {
    EXPECT_TRUE(origin->starts_with("https://")) << *origin;
    EXPECT_FALSE(origin->ends_with("/")) << *origin;
  }
}

TEST(VexaService, ErrorTexts) {
  using E = cvn::cloud::VexaError;
  EXPECT_EQ(E::unreachable("x").text(), "Could not reach Vexa: x");
  EXPECT_EQ(E::unexpected("y").text(), "Vexa returned something unexpected: y");
  EXPECT_EQ(E::rejected({{"a"}, {"b"}}).text(), "Vexa rejected the request: a, b");
  EXPECT_EQ(E::private_layout().text(), "This layout is private. Sign in to Vexa to see its legends.");
  EXPECT_EQ(E::code_refused().text(), "Vexa didn't accept that code. Get a new one and try again.");
  EXPECT_EQ(E::no_such_revision().text(), "Vexa does not know this layout revision.");
  // A bare status code becomes the unreachable kind, with the status's reason phrase after the
  // number.
  EXPECT_EQ(E::from_status(401).text(), "Could not reach Vexa: 401 Unauthorized");
}

// query() sends a fixed hash, revision and geometry, plus a bearer token only when one is given.
struct QueryLayout : ::testing::Test {
  std::unique_ptr<sim::FakeService> service = sim::FakeService::start();

  std::expected<std::string, cvn::cloud::VexaError> query(std::optional<std::string> token = std::nullopt) {
    return cvn::cloud::query_layout(service->origin(), token, "aBc12", "x9Y", "pellion");
  }
};

TEST_F(QueryLayout, SendsTheDocumentAndTheBearerToken) {
  service->on("POST", "/graphql", sim::HttpReply::json(R"({"data":{"layout":{"title":"T"}}})"));
  ASSERT_TRUE(query());
  // The token is passed on exactly as given, space included; the second recorded request should
  // carry "bearer " followed by it.
  ASSERT_TRUE(query("tok en"));
  auto reqs = service->requests();
  EXPECT_EQ(reqs[0].body, cvn::cloud::layout_request_body("aBc12", "x9Y", "pellion"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("accept"), "*/*");
  // With no token the request has no authorization header at all, rather than an empty one.
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_EQ(reqs[1].header("authorization"), "bearer tok en");
}

TEST_F(QueryLayout, Replies) {
  const std::string private_text = "This layout is private. Sign in to Vexa to see its legends.";
  const std::string no_revision = "Vexa does not know this layout revision.";
  struct Case {
    std::string name;
    sim::HttpReply reply;
    // With prefix set, only the start of the text is compared, for error texts whose tail (parser
    // positions or excerpts) is not pinned.
    std::string result;  // the layout text, or the error's user text (a prefix when `prefix`)
    bool ok;
    bool prefix = false;
  } cases[] = {
      {"title only", sim::HttpReply::json(R"({"data":{"layout":{"title":"T"}}})"), R"({"title":"T"})", true},
      {"members sorted, last duplicate wins, nested",
       sim::HttpReply::json(R"({"data":{"layout":{"b":1,"a":{"y":[2, {"d":null,"c":1.5}],"x":true},"b":"3"}}})"),
       R"({"a":{"x":true,"y":[2,{"c":1.5,"d":null}]},"b":"3"})", true},
      {"texts and numbers in the program's own form",
       sim::HttpReply::json(R"({"data":{"layout":{"s":"\u00e9\n","f":1e2,"n":-0,"u":18446744073709551615}}})"),
       "{\"f\":100.0,\"n\":0,\"s\":\"\xC3\xA9\\n\",\"u\":18446744073709551615}", true},
      // Read as it is parsed: the first fault in the reply is the one reported.
      {"wrong type, then a syntax error", sim::HttpReply::json(R"({"errors":"x","data":{"layout":{"t":}}})"),
       "Vexa returned something unexpected: invalid type: string \"x\", expected a sequence at line 1 column 13", false},
      {"syntax error in the layout, then a wrong type", sim::HttpReply::json(R"({"data":{"layout":{"t":1,}},"errors":5})"),
       "Vexa returned something unexpected: trailing comma at line 1 column 26", false},
      {"empty errors next to a layout", sim::HttpReply::json(R"({"errors":[],"data":{"layout":{"t":1}}})"),
       R"({"t":1})", true},
      {"array form", sim::HttpReply::json(R"([{"layout":{"t":1}}])"), R"({"t":1})", true},
      {"layout null", sim::HttpReply::json(R"({"data":{"layout":null}})"), no_revision, false},
      {"data null", sim::HttpReply::json(R"({"data":null})"), no_revision, false},
      {"data empty", sim::HttpReply::json(R"({"data":{}})"), no_revision, false},
      {"empty object", sim::HttpReply::json("{}"), no_revision, false},
      {"private wins over data",
       sim::HttpReply::json(R"({"errors":[{"message":"x PrivateLayout y"}],"data":{"layout":{"t":1}}})"),
       private_text, false},
      {"rejected", sim::HttpReply::json(R"({"errors":[{"message":"a","path":[1]},{"message":"b"}]})"),
       "Vexa rejected the request: a, b", false},
      {"private is case-sensitive", sim::HttpReply::json(R"({"errors":[{"message":"privatelayout"}]})"),
       "Vexa rejected the request: privatelayout", false},
      {"server error", sim::HttpReply::json(R"({"errors":[{"message":"PrivateLayout"}]})", 500),
       "Could not reach Vexa: 500 Internal Server Error", false},
      {"status without a phrase", sim::HttpReply::json("{}", 599), "Could not reach Vexa: 599 <unknown status code>",
       false},
      {"errors null", sim::HttpReply::json(R"({"errors":null})"),
       "Vexa returned something unexpected: invalid type: null, expected a sequence", false, true},
      {"error without message", sim::HttpReply::json(R"({"errors":[{}]})"),
       "Vexa returned something unexpected: missing field `message`", false, true},
      {"repeated key", sim::HttpReply::json(R"({"data":null,"data":null})"),
       "Vexa returned something unexpected: duplicate field `data`", false, true},
      {"trailing text", sim::HttpReply::json(R"({} x)"), "Vexa returned something unexpected: trailing characters",
       false, true},
      {"wrong type", sim::HttpReply::json(R"({"data":"x"})"),
       "Vexa returned something unexpected: invalid type: string \"x\", expected struct GqlData", false, true},
      {"plain text", sim::HttpReply::text("hello"), "Vexa returned something unexpected: ", false, true},
      {"captive portal page", sim::HttpReply::text("<html><body>Sign in</body></html>", 200, "text/html"),
       "Vexa returned something unexpected: ", false, true},
      {"huge body", sim::HttpReply::json(std::string(cvn::cloud::kLayoutCap + 1, ' ')),
       "Could not reach Vexa: reply body larger than 16777216 bytes", false, true},
      {"redirect to plain http", sim::HttpReply::redirect(307, "http://vexa.invalid/graphql"),
       "Could not reach Vexa: redirect to a refused address", false, true},
  };
  // All cases share one service; each case registers its own reply just before it queries.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->on("POST", "/graphql", c.reply);
    auto r = query();
    // The failure message prints whichever side came back, so a wrong success shows the layout
    // text and a wrong failure shows the error.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text());
    std::string got = r ? *r : r.error().text();
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.result)) << got;
    } else {
      EXPECT_EQ(got, c.result);
    }
  }
}

// A plain-text body fails as a parse error of the Unexpected kind, and the parser's line and
// column stay in the text.
TEST_F(QueryLayout, PlainTextNamesLineAndColumn) {
  service->on("POST", "/graphql", sim::HttpReply::text("hello"));
  auto r = query();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, cvn::cloud::VexaError::Kind::Unexpected);
  EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
}

// The reply body is held back, so only the time limit can end the query.
TEST_F(QueryLayout, SlowReplyIsUnreachable) {
  base::ManualClock clock;
  service->on("POST", "/graphql", sim::HttpReply{.body = "{}", .hold_body = true});
  auto done = std::async(std::launch::async, [&] {
    return cvn::cloud::query_layout(service->origin(), std::nullopt, "a", "b", "", clock);
  });
  // Each pass gives the worker 20 ms to finish and then moves the fake clock 16 s; the cap of 1000
  // passes keeps the test from hanging if the limit never fires.
  for (int i = 0; i < 1000 && done.wait_for(20ms) != std::future_status::ready; ++i) clock.advance(16s);
  auto r = done.get();
  ASSERT_FALSE(r);
  // A timeout is reported as the unreachable kind, not as an unexpected reply.
  EXPECT_TRUE(r.error().text().starts_with("Could not reach Vexa: operation timed out")) << r.error().text();
  service->release();
}

// A server whose certificate does not chain to a trusted authority is refused during the TLS
// handshake, before any HTTP request reaches it.
TEST(QueryLayoutTls, OverHttps) {
  auto good = sim::FakeService::start_tls();
  auto unknown_authority = sim::FakeService::start_tls(sim::TlsCertificate::Untrusted);
  for (auto* s : {good.get(), unknown_authority.get()})
    s->on("POST", "/graphql", sim::HttpReply::json(R"({"data":{"layout":{"t":1}}})"));
  auto ok = cvn::cloud::query_layout(good->origin(), "tok", "a", "b", "");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, R"({"t":1})");
  // The bearer token is sent over TLS just as over plain HTTP.
  EXPECT_EQ(good->requests().at(0).header("authorization"), "bearer tok");
  auto refused = cvn::cloud::query_layout(unknown_authority->origin(), "tok", "a", "b", "");
  ASSERT_FALSE(refused);
  // The text carries the TLS library's own message and the full URL that was refused.
  EXPECT_EQ(refused.error().text(),
            "Could not reach Vexa: SSL certificate problem: unable to get local issuer certificate for url (" +
                unknown_authority->origin() + "/graphql)");
  // Zero recorded requests shows that the refusal came before anything was sent.
  EXPECT_EQ(unknown_authority->request_count(), 0u);
}

// Moving the clock to 1 ms short of 15 s must not end the query; only after the body is released
// is the layout expected.
TEST_F(QueryLayout, ReplyJustInsideFifteenSecondsArrives) {
  base::ManualClock clock;
  service->on("POST", "/graphql", sim::HttpReply{.body = R"({"data":{"layout":{"t":1}}})", .hold_body = true});
  auto done = std::async(std::launch::async, [&] {
    return cvn::cloud::query_layout(service->origin(), std::nullopt, "a", "b", "", clock);
  });
  // Waiting until the request has reached the service means the clock is moved only once the query
  // is under way.
  ASSERT_TRUE(service->wait_for_requests(1));
  clock.advance(15s - 1ms);
  // wait_for_sleeper_after checks that the worker is still waiting on the clock after the advance,
  // which is what separates "not yet timed out" from "finished".
  EXPECT_TRUE(clock.wait_for_sleeper_after(clock.now(), 10s));  // still waiting, not timed out
  service->release();
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, R"({"t":1})");
}

// A byte that is invalid in the named charset, a multibyte sequence cut off, or a lone surrogate
// each become U+FFFD. The last three cases show that a missing, unknown or malformed charset name
// falls back to UTF-8.
TEST(VexaServiceText, TextIsDecodedByItsCharset) {
  auto service = sim::FakeService::start();
  struct Case {
    std::string_view name, content_type, body, text;
  } cases[] = {
      {"latin-1", "text/plain; charset=ISO-8859-1", "caf\xE9", "caf\u00E9"},
      {"windows-1252's own range", "text/plain; charset=windows-1252", "\x80 \x93x\x94 \x9F", "\u20AC \u201Cx\u201D \u0178"},
      {"a byte windows-1252 leaves out", "text/plain; charset=windows-1252", "a\x81" "b", "a\uFFFDb"},
      {"koi8-r", "text/plain; charset=\"KOI8-R\"", "\xCB\xCF\xD4", "\u043A\u043E\u0442"},
      {"shift_jis, cut off at the end", "text/plain; charset=Shift_JIS", "\x82\xA0\x82", "\u3042\uFFFD"},
      {"utf-16le", "application/json; charset=utf-16le", std::string_view("{\0}\0", 4), "{}"},
      {"utf-16le, a lone surrogate", "text/plain; charset=utf-16le", std::string_view("\0\xD8" "A\0B\0C\0", 8),
       "\uFFFDABC"},
      {"utf-16be, a lone surrogate", "text/plain; charset=UTF-16BE", std::string_view("\xDC\0\0A\0B\0C", 8),
       "\uFFFDABC"},
      {"utf-16le, cut off at the end", "text/plain; charset=utf-16le", std::string_view("A\0B", 3), "A\uFFFD"},
      {"utf-32be, a surrogate", "text/plain; charset=UTF-32BE", std::string_view("\0\0\xD8\0\0\0\0A", 8),
       "\uFFFDA"},
      {"euc-jp, a character cut off before text", "text/plain; charset=EUC-JP", "\xA4" "AB", "\uFFFDAB"},
      {"us-ascii has no high bytes", "text/plain; charset=us-ascii", "a\xE9", "a\uFFFD"},
      {"utf-8 named", "text/plain; charset=UTF-8", "caf\xC3\xA9 \xFF", "caf\u00E9 \uFFFD"},
      {"no charset", "text/plain", "caf\xC3\xA9 \xFF", "caf\u00E9 \uFFFD"},
      {"unknown name", "text/plain; charset=x-no-such-set", "caf\xC3\xA9 \xE9", "caf\u00E9 \uFFFD"},
      {"not a plain name", "text/plain; charset=latin1//IGNORE", "caf\xC3\xA9 \xE9", "caf\u00E9 \uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The charset is read from the content-type header, including the quoted form used in the
    // KOI8-R case.
    service->on("GET", "/t", sim::HttpReply::text(std::string(c.body), 200, std::string(c.content_type)));
    auto text = cvn::cloud::fetch_text({.url = service->origin() + "/t"}, 100, base::real_clock());
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, c.text);
  }
}

}  // namespace
