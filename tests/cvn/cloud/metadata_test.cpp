// The start-up metadata against a local start-up data address, with and without a network.

#include "cvn/cloud/metadata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/activity_log.h"
#include "base/file.h"
#include "cvn/cloud/service.h"
#include "sim/fake_service.h"
#include "temp_dir.h"

namespace {

using namespace cvn::cloud;
using sim::HttpReply;

// The path on the local site. The request adds a release query to it (see DownloadedAndKept).
const char* const kPath = "/corvane-startup-data.json";
const char* const kDocument = R"({"keys":[{"code":"KC_A","label":"A","x":1}],"categories":[{"id":1,"name":"Basic"}]})";

struct Metadata : ::testing::Test {
  std::unique_ptr<sim::FakeService> site = sim::FakeService::start();
  vexa_test::TempDir dir;

  // The version "2.1.1" is sent as release=2.1.1-linux.
  std::expected<Document, std::string> load() { return load_metadata(dir.path, site->origin() + kPath, "2.1.1"); }

  // Warnings "Couldn't load the keycode list from Vexa" added by `run`, with their details.
  template <class F>
  std::vector<std::string> warnings(F run) {
    auto before = base::ActivityLog::instance().snapshot();
    // The last seq before run() marks where new entries begin; an empty log gives 0.
    uint64_t seq = before.entries.empty() ? 0 : before.entries.back().seq;
    run();
    std::vector<std::string> out;
    for (auto& e : base::ActivityLog::instance().snapshot().entries)
      if (e.seq > seq && e.target == "corvane::vexa") {
        // Any new entry for this target that is not this warning fails the test.
        EXPECT_EQ(e.level, base::LogLevel::Warn);
        EXPECT_EQ(e.message, "Couldn't load the keycode list from Vexa");
        out.push_back(e.detail.value_or(""));
      }
    return out;
  }

  // "(none)" stands for a missing file, so comparisons still work.
  std::string cache_file() { return base::read_file(dir.path / "metadata.json").value_or("(none)"); }
};

TEST_F(Metadata, DownloadedAndKept) {
  site->on("GET", kPath, HttpReply::json(kDocument));
  std::expected<Document, std::string> doc;
  EXPECT_TRUE(warnings([&] { doc = load(); }).empty());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(*doc)).substr(0, 36), R"({"keys":[{"code":"KC_A","label":"A",)");
  // Unlike the layout cache, the metadata file holds the body bytes exactly as received.
  EXPECT_EQ(cache_file(), kDocument);
  auto request = site->requests().at(0);
  EXPECT_EQ(request.target, std::string(kPath) + "?release=2.1.1-linux");
  // The metadata request carries no authorization header.
  EXPECT_FALSE(request.has_header("authorization"));
}

TEST_F(Metadata, OfflineFallsBackToTheLastGoodFile) {
  site->on("GET", kPath, HttpReply::json(kDocument));
  auto online = load();
  ASSERT_TRUE(online.has_value());
  std::string address = site->origin() + kPath;
  // Destroying the service closes its listener, so the saved address refuses connections.
  site.reset();  // nothing listens there any more
  std::expected<Document, std::string> offline;
  auto details = warnings([&] { offline = load_metadata(dir.path, address, "2.1.1"); });
  ASSERT_TRUE(offline.has_value()) << offline.error();
  // Offline, the last good file answers with one warning.
  EXPECT_EQ(base::json::to_json(*offline), base::json::to_json(*online));
  ASSERT_EQ(details.size(), 1u);
  EXPECT_TRUE(details[0].starts_with("Could not reach Vexa: ")) << details[0];

  std::filesystem::remove(dir.path / "metadata.json");
  auto nothing = load_metadata(dir.path, address, "2.1.1");
  ASSERT_FALSE(nothing.has_value());
  // The same failure as the warning's, up to the milliseconds libcurl counted before it gave up.
  const auto without_time = [](const std::string& text) {
    // Masks the elapsed milliseconds, which differ between the two failures.
    return std::regex_replace(text, std::regex(" after [0-9]+ ms"), " after … ms");
  };
  EXPECT_EQ(without_time(nothing.error()), without_time(details[0]));
}

TEST_F(Metadata, StatusesAndBodies) {
  // The seed marks a fallback: a result whose only key is "OLD" counts as "cached".
  std::ofstream(dir.path / "metadata.json") << R"({"keys":[{"code":"OLD"}]})";
  struct Case {
    const char* name;
    HttpReply reply;
    std::string outcome;      // "ok", "cached" or the error text
    std::string warning;      // the warning's detail, when one is expected
    bool replaces_the_file;
  };
  // 404 and 300 fall back to the file with a warning, while 299 counts as success and replaces it.
  // A body that fails to parse, including an HTML page, is an error with no warning and no
  // fallback, and the file stays.
  const Case cases[] = {
      {"404", HttpReply::status_only(404), "cached", "Could not reach Vexa: 404 Not Found", false},
      {"300", HttpReply::status_only(300), "cached", "Could not reach Vexa: 300 Multiple Choices", false},
      {"299", HttpReply::json(kDocument, 299), "ok", "", true},
      {"empty object", HttpReply::json("{}"), "ok", "", true},
      {"captive portal page", HttpReply::text("<html>Sign in to the hotel wifi</html>", 200, "text/html"),
       "Vexa returned something unexpected: expected value at line 1 column 1", "", false},
      {"wrong type", HttpReply::json(R"({"keys":null})"),
       "Vexa returned something unexpected: invalid type: null, expected a sequence at line 1 column 12", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = cache_file();
    site->on("GET", kPath, c.reply);
    std::expected<Document, std::string> doc;
    auto details = warnings([&] { doc = load(); });
    // Classifies the result: fallback, fresh document or error text.
    std::string got = doc ? (doc->keys.size() == 1 && doc->keys[0].code == "OLD" ? "cached" : "ok") : doc.error();
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(details, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    EXPECT_EQ(cache_file() != before, c.replaces_the_file);
    // Restores the seed after a replacement so the next row can detect a fallback again.
    if (c.replaces_the_file) std::ofstream(dir.path / "metadata.json") << R"({"keys":[{"code":"OLD"}]})";
  }
}

}  // namespace

namespace {

// A body over the cap is a failed download: the last good file answers and stays.
TEST_F(Metadata, HugeBodyKeepsTheLastGoodFile) {
  std::ofstream(dir.path / "metadata.json") << R"({"keys":[{"code":"OLD"}]})";
  // One byte over the cap. Spaces alone would fail to parse with a different error, so the warning
  // below shows the size check ends the download before parsing.
  site->on("GET", kPath, HttpReply::json(std::string(cvn::cloud::kMetadataCap + 1, ' ')));
  std::expected<Document, std::string> doc;
  auto details = warnings([&] { doc = load(); });
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->keys.at(0).code, "OLD");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_TRUE(details[0].starts_with("Could not reach Vexa: ")) << details[0];
  // The over-cap body never reaches the file.
  EXPECT_EQ(cache_file(), R"({"keys":[{"code":"OLD"}]})");
}

}  // namespace
