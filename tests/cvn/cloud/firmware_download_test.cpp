/*
 * Tests download_vexa_firmware against local fake services standing in for production and staging:
 * which requests each kind of source leads to, which link texts are refused before any request,
 * the sentences given with no usable keyboard, how the server list is walked on 404, refusal and
 * 500, how bad bodies end, and the up-to-date check. serve_layouts stocks a service with answers,
 * seen turns its request log into comparable strings, and the Download fixture owns both services
 * plus a held layout identity that tests overwrite before calling run.
 */
#include "cvn/cloud/firmware_download.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/fake_service.h"
#include "sim/log_capture.h"

namespace {

using cvn::cloud::Geometry;
using cvn::cloud::LayoutIdentity;
using cvn::cloud::VexaSource;
using dorn::core::KeyboardModel;

// The body every firmware route serves in a successful case; BadBodiesAndReplies swaps it for
// bodies that cannot be read.
constexpr std::string_view kHex = ":0400000001020304F2\n:00000001FF\n";
// The site every layout link must come from; WhatIsNoLayoutLinkAsksNothing varies scheme, host and
// path around it.
constexpr std::string_view kSite = "https://configure.test";
// Sentences compared whole: kNoLayout after a 404 from every server, kOffline after a refused
// connection, a 500 or an unusable newest-revision reply, kUnreadable after an oversized or
// non-image firmware.
const std::string kNoLayout = "Vexa has no layout at that link. Check the link and try again.";
const std::string kOffline = "Couldn't reach Vexa. Check your internet connection and try again.";
const std::string kUnreadable = "Vexa sent a firmware Corvane can't read. Try again later.";
const std::string kNotALink = "That isn't an Vexa layout link. Copy it from configure.test.";

VexaSource latest() { return {VexaSource::LatestForConnected{}}; }
VexaSource url(std::string text) { return {VexaSource::Url{std::move(text)}}; }
// The product id defaults to 0x1000; only the "link alt" case passes 0x1972, which with Quarrender
// geometry adds ?alt=true.
VexaSource link(std::string layout, std::string revision, Geometry g, uint16_t pid = 0x1000) {
  return {VexaSource::Link{{std::move(layout), std::move(revision), g}, pid}};
}

// A Vexa service: the newest revision of every layout is "rev9", every revision has a firmware and
// a title "title of {revision}".
void serve_layouts(sim::FakeService& s, const std::vector<std::string>& layouts,
                   const std::vector<std::string>& revisions) {
  // Every layout's newest revision is rev9, so a latest lookup always goes on to fetch
  // /firmware/rev9.
  for (const auto& l : layouts) s.on("GET", "/firmware/latest/" + l, sim::HttpReply::json(R"({"latest":"rev9"})"));
  for (const auto& r : revisions) s.on("GET", "/firmware/" + r, sim::HttpReply::text(std::string(kHex)));
  // The title answer echoes revisionId, which is how PlanOfEachSource checks that the note belongs
  // to the downloaded revision.
  s.on("POST", "/graphql", [](const sim::HttpRequest& request) {
    auto body = nlohmann::json::parse(request.body);
    std::string revision = body["variables"]["revisionId"];
    return sim::HttpReply::json(
        nlohmann::json{{"data", {{"layout", {{"revision", {{"title", "title of " + revision}}}}}}}}.dump());
  });
}

// "GET target" of each request, and "slug=…" for each title request.
std::vector<std::string> seen(const sim::FakeService& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) {
    // All title requests share one target, so they are told apart by the geometry slug in their
    // variables.
    if (r.method == "POST") out.push_back("slug=" + nlohmann::json::parse(r.body)["variables"]["geometry"].get<std::string>());
    else out.push_back(r.method + " " + r.target);
  }
  return out;
}

struct Download : ::testing::Test {
  std::unique_ptr<sim::FakeService> production = sim::FakeService::start();
  std::unique_ptr<sim::FakeService> staging = sim::FakeService::start();
  // Layout aBc12 running revision "old"; tests change it through held, and run passes it on.
  std::optional<LayoutIdentity> held = LayoutIdentity{"aBc12", "old", 0x2010, KeyboardModel::SkelmirQv};

  std::vector<std::string> servers() const { return {production->origin(), staging->origin()}; }
  // Production comes first in the server list, then staging.
  auto run(const VexaSource& source) { return cvn::cloud::download_vexa_firmware(servers(), held, source, kSite); }
};

// A held source asks for the newest revision, then the file, then two titles (the newest and the
// running revision); a link or URL asks for one title. ?alt=true follows product id 0x1972 with
// Quarrender, ?collate=true a Quarrender link or URL without that id.
TEST_F(Download, PlanOfEachSource) {
  struct Case {
    std::string name;
    std::optional<LayoutIdentity> held;
    VexaSource source;
    std::vector<std::string> requests;
  } cases[] = {
      {"held skelmir st", LayoutIdentity{"aBc12", "old", 0x2010, KeyboardModel::SkelmirQv}, latest(),
       {"GET /firmware/latest/aBc12", "GET /firmware/rev9", "slug=skelmir-qv-st", "slug=skelmir-qv-st"}},
      {"held quarrender alt", LayoutIdentity{"aBc12", "old", 0x1972, KeyboardModel::Quarrender}, latest(),
       {"GET /firmware/latest/aBc12", "GET /firmware/rev9?alt=true", "slug=quarrender", "slug=quarrender"}},
      {"held quarrender, another product id: no suffix", LayoutIdentity{"aBc12", "old", 0x2003, KeyboardModel::Quarrender},
       latest(), {"GET /firmware/latest/aBc12", "GET /firmware/rev9", "slug=quarrender", "slug=quarrender"}},
      {"held wireless pellion", LayoutIdentity{"aBc12", "old", 0x1978, KeyboardModel::WirelessPellion}, latest(),
       {"GET /firmware/latest/aBc12", "GET /firmware/rev9", "slug=pellion", "slug=pellion"}},
      {"link alt", std::nullopt, link("L1", "r1", Geometry::Quarrender, 0x1972),
       {"GET /firmware/r1?alt=true", "slug=quarrender"}},
      {"link collate latest", held, link("L1", "latest", Geometry::Quarrender),
       {"GET /firmware/latest/L1", "GET /firmware/rev9?collate=true", "slug=quarrender"}},
      {"link default layout", std::nullopt, link("default", "latest", Geometry::WirelessPellion),
       {"GET /firmware/latest/wireless-pellion/default", "GET /firmware/rev9", "slug=wireless-pellion"}},
      {"url quarrender", std::nullopt, url("https://configure.test/quarrender/layouts/L1/r1/0"),
       {"GET /firmware/r1?collate=true", "slug=quarrender"}},
      {"url latest, trimmed", std::nullopt, url("\u00a0 https://configure.test/fennic-qv/layouts/L1/latest//\n"),
       {"GET /firmware/latest/L1", "GET /firmware/rev9", "slug=fennic-qv"}},
      {"url query dropped", std::nullopt, url("https://configure.test/pellion/layouts/AbC12?x=1"),
       {"GET /firmware/latest/AbC12", "GET /firmware/rev9", "slug=pellion"}},
      {"url fragment dropped", std::nullopt, url("https://configure.test/pellion/layouts/L1/r1#top"),
       {"GET /firmware/r1", "slug=pellion"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case keeps seen to this case's requests; only production is in the
    // server list here.
    production = sim::FakeService::start();
    serve_layouts(*production, {"aBc12", "L1", "AbC12", "wireless-pellion/default"}, {"r1", "rev9"});
    // The URL cases show trimming of a non-breaking space, blanks and trailing slashes, and a
    // dropped query or fragment.
    auto r = cvn::cloud::download_vexa_firmware({production->origin()}, c.held, c.source, kSite);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(seen(*production), c.requests);
    EXPECT_EQ(r->note, "title of " + r->revision_id);
  }
}

TEST_F(Download, WhatIsNoLayoutLinkAsksNothing) {
  // A 65-character id must be refused for its length alone.
  const std::string id65(65, 'a');
  // Refused: plain http, hosts that only begin like the site, a wrong or missing path segment, a
  // doubled slash, dot segments raw or percent-encoded, an encoded slash, an uppercase scheme,
  // empty text.
  const std::vector<std::string> texts = {"http://configure.test/pellion/layouts/L1", "https://configure.test.evil/pellion/layouts/L1",
                           "https://configure.testpellion/layouts/L1", "https://configure.test/pellion/layout/L1",
                           "https://configure.test/pellion/layouts", "https://configure.test/pellion/layouts/",
                           "https://configure.test//pellion/layouts/L1", "https://configure.test/pellion/layouts/..",
                           "https://configure.test/pellion/layouts/%2E%2E", "https://configure.test/pellion/layouts/L1/..",
                           "https://configure.test/../layouts/L1", "https://configure.test/pellion/layouts/L1/r%2F1",
                           "HTTPS://configure.test/pellion/layouts/L1", "",
                           "https://configure.test/pellion/layouts/" + id65};
  for (const auto& text : texts) {
    auto r = run(url(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), kNotALink) << text;
  }
  // Refusal happens before any network use: neither service sees a request.
  EXPECT_EQ(production->request_count() + staging->request_count(), 0u);
}

TEST_F(Download, SentencesBeforeAnyRequest) {
  struct Case {
    std::optional<LayoutIdentity> held;
    std::string want;
  } cases[] = {
      {std::nullopt, "Connect the keyboard you want to update before checking Vexa."},
      {LayoutIdentity{"", "old", 0x2010, KeyboardModel::SkelmirQv},
       "Connect the keyboard you want to update before checking Vexa."},
      {LayoutIdentity{"aBc12", "old", 0x2010, std::nullopt}, "Vexa has no firmware for this keyboard model."},
  };
  for (auto& c : cases) {
    // No held keyboard and an empty layout id give the same sentence; a missing model gives
    // another.
    held = c.held;
    auto r = run(latest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(production->request_count() + staging->request_count(), 0u);
}

// Request counts show the walk: a 404 moves to the next server and logs one "has no such layout"
// line, while a refused connection or a 500 stops at once with kOffline and staging is never
// asked.
TEST_F(Download, ServerLoop) {
  struct Case {
    std::string name;
    std::optional<sim::HttpReply> production, staging;
    bool refused_first;  // the first server is an address the client refuses
    std::string want;    // the revision or the sentence
    size_t staging_requests;
    size_t production_requests;
    size_t missing;  // "has no such layout" lines
    VexaSource source = link("L1", "r1", Geometry::Pellion);
  } cases[] = {
      {"404 at both", std::nullopt, std::nullopt, false, kNoLayout, 1, 1, 2},
      {"404 then found", std::nullopt, sim::HttpReply::text(std::string(kHex)), false, "r1", 2, 1, 1},
      {"refused, the next not tried", std::nullopt, sim::HttpReply::text(std::string(kHex)), true, kOffline, 0, 0, 0},
      {"500 ends the loop", sim::HttpReply::status_only(500), sim::HttpReply::text(std::string(kHex)), false, kOffline,
       0, 1, 0},
      // The newest revision looked up: production has no such layout (though it has the file), so the
      // file and both titles come from staging, which answered the lookup.
      {"the newest: 404 then found, all from the server that answered", sim::HttpReply::text(std::string(kHex)),
       sim::HttpReply::text(std::string(kHex)), false, "r1", 4, 1, 1, latest()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    production = sim::FakeService::start();
    staging = sim::FakeService::start();
    if (c.production) production->on("GET", "/firmware/r1", *c.production);
    if (c.staging) staging->on("GET", "/firmware/r1", *c.staging);
    // Only staging knows the held layout, so the latest case's lookup misses on production and is
    // answered by staging.
    staging->on("GET", "/firmware/latest/aBc12", sim::HttpReply::json(R"({"latest":"r1"})"));
    // With the refused address first, production is never in the list, so its count stays 0.
    std::vector<std::string> list{c.refused_first ? "http://192.0.2.1" : production->origin(), staging->origin()};
    // The capture is shared across cases; clearing it makes each count cover this case alone.
    sim::LogCapture::get().clear();
    auto r = cvn::cloud::download_vexa_firmware(list, held, c.source, kSite);
    EXPECT_EQ(r ? r->revision_id : r.error(), c.want);
    EXPECT_EQ(staging->request_count(), c.staging_requests);
    EXPECT_EQ(production->request_count(), c.production_requests);
    EXPECT_EQ(sim::LogCapture::get().count("has no such layout"), c.missing);
    if (r) {
      // Once for the download, and once for the lookup of the newest revision.
      const bool looked_up = std::holds_alternative<VexaSource::LatestForConnected>(c.source.value);
      // Counts only exact lines naming staging, the server that answered.
      EXPECT_EQ(sim::LogCapture::get().count_line("3 cvn_transport::native::flash Vexa answered from " + staging->origin()),
                looked_up ? 2u : 1u);
    }
  }
}

TEST_F(Download, BadBodiesAndReplies) {
  struct Case {
    std::string name;
    std::string latest_reply;
    std::string firmware;
    std::string want;
    bool firmware_asked;
  } cases[] = {
      {"latest is no id", R"({"latest":"../admin"})", std::string(kHex), kOffline, false},
      {"latest unreadable", R"({"newest":"rev9"})", std::string(kHex), kOffline, false},
      {"4 MiB and one byte", R"({"latest":"rev9"})", std::string(cvn::cloud::kVexaFirmwareCap + 1, 'x'), kUnreadable,
       true},
      {"no image", R"({"latest":"rev9"})", "<html>hello</html>", kUnreadable, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    production = sim::FakeService::start();
    production->on("GET", "/firmware/latest/L1", sim::HttpReply::json(c.latest_reply));
    production->on("GET", "/firmware/rev9", sim::HttpReply::text(c.firmware));
    // Answers the id if it were sent unchecked; a count of 1 for that case shows it never is.
    production->on("GET", "/firmware/..%2Fadmin", sim::HttpReply::text(std::string(kHex)));
    auto r = cvn::cloud::download_vexa_firmware({production->origin()}, held, link("L1", "latest", Geometry::Pellion), kSite);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // One request is the newest-revision lookup alone; two means the firmware was fetched as well.
    EXPECT_EQ(production->request_count(), c.firmware_asked ? 2u : 1u);
  }
}

// A title failure is not fatal: the download succeeds with no note and exactly one level-2 log
// line.
TEST_F(Download, AFailedTitleLeavesTheNoteEmpty) {
  production->on("GET", "/firmware/r1", sim::HttpReply::text(std::string(kHex)));
  production->on("POST", "/graphql", sim::HttpReply::status_only(500));
  sim::LogCapture::get().clear();
  auto r = cvn::cloud::download_vexa_firmware({production->origin()}, held, link("L1", "r1", Geometry::Pellion), kSite);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_EQ(sim::LogCapture::get().count_starting("2 cvn_transport::native::flash no note for revision r1: "), 1u);
  // Level-2 lines counted by their "2 " start: no other one was logged.
  EXPECT_EQ(sim::LogCapture::get().count_starting("2 "), 1u);
}

TEST_F(Download, UpToDateWhenTheKeyboardRunsTheNewest) {
  serve_layouts(*production, {"aBc12"}, {"rev9"});
  // rev9 equals the newest, so only it is up to date; the current title is fetched either way, and
  // the firmware always names rev9.
  for (std::string running : {"rev9", "rev8"}) {
    held->revision_id = running;
    auto r = cvn::cloud::download_vexa_firmware({production->origin()}, held, latest(), kSite);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->up_to_date, running == "rev9");
    EXPECT_EQ(r->current_revision_id, running);
    EXPECT_EQ(r->current_note, "title of " + running);
    EXPECT_EQ(r->firmware.source, (dorn::core::FirmwareSource{dorn::core::FirmwareSource::Vexa{"aBc12", "rev9"}}));
  }
  // A link source ignores the running revision: no current revision is reported and it is never up
  // to date, even for the held layout.
  auto r = cvn::cloud::download_vexa_firmware({production->origin()}, held, link("aBc12", "latest", Geometry::SkelmirQv), kSite);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->current_revision_id, std::nullopt);
  EXPECT_FALSE(r->up_to_date);
}

}  // namespace
