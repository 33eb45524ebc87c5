// Loading a layout revision through the cache, against a local production and staging service.

#include "cvn/cloud/layout_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/activity_log.h"
#include "base/file.h"
#include "sim/fake_service.h"
#include "temp_dir.h"

namespace {

using namespace cvn::cloud;
using sim::HttpReply;

// The user text for a private layout read with no token. It is shared by the cached case and the
// case where production reports a private layout.
const char* const kPrivateText = "This layout is private. Sign in to Vexa to see its legends.";

// fmt turns doubled braces into literal ones. The three {} fill privacy (printed false or true),
// the layout hash id and the revision hash id, in that order, inside data.layout.
std::string layout_reply(std::string_view hash_id, std::string_view revision_id, bool privacy = false) {
  return fmt::format(R"({{"data":{{"layout":{{"title":"T","privacy":{},"hashId":"{}","revision":{{"hashId":"{}"}}}}}}}})",
                     privacy, hash_id, revision_id);
}

// What the cache stores: the reply's layout, members sorted by key, compact.
std::string cached_text(std::string_view hash_id, std::string_view revision_id, bool privacy = false) {
  // Members are in key order (hashId, privacy, revision, title) with no spaces. File bytes are
  // compared with this text exactly, so both order and spacing matter.
  return fmt::format(R"({{"hashId":"{}","privacy":{},"revision":{{"hashId":"{}"}},"title":"T"}})", hash_id, privacy,
                     revision_id);
}

// One activity-log entry reduced to what the tests compare. Defaulted == lets whole vectors of
// entries be compared.
struct Entry {
  base::LogLevel level;
  std::string message;
  std::string detail;
  bool operator==(const Entry&) const = default;
};

// Lets gtest print entries readably when a vector comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << base::level_word(e.level) << " " << e.message << " (" << e.detail << ")";
}

struct LayoutCache : ::testing::Test {
  std::unique_ptr<sim::FakeService> production = sim::FakeService::start();
  std::unique_ptr<sim::FakeService> staging = sim::FakeService::start();
  vexa_test::TempDir dir;
  // The activity log is a process-wide singleton, so starting from its last seq hides entries left
  // by earlier tests.
  uint64_t seq = last_seq();

  static uint64_t last_seq() {
    auto s = base::ActivityLog::instance().snapshot();
    // An empty log gives 0, so every later entry counts as new.
    return s.entries.empty() ? 0 : s.entries.back().seq;
  }

  // The activity-log entries the loads added since the last call.
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    for (auto& e : base::ActivityLog::instance().snapshot().entries)
      if (e.seq > seq && e.target == "corvane::vexa") out.push_back({e.level, e.message, e.detail.value_or("")});
    // Moving seq forward means the next call returns only entries added after this one.
    // ProductionThenStaging calls entries() before each load just to discard older entries.
    seq = last_seq();
    return out;
  }

  std::expected<Layout, std::string> load(std::string hash_id, std::string revision_id,
                                          std::optional<std::string> token = std::nullopt) {
    // A null token means signed out. The last field does not enter the cache file name (see
    // TwoGeometriesOneFile).
    return load_layout({std::move(token), std::move(hash_id), std::move(revision_id), "pellion"}, dir.path,
                       {production->origin(), staging->origin()});
  }
};

TEST_F(LayoutCache, SafeFileNames) {
  // The non-ASCII bytes between x and y produce a single underscore, not one per byte.
  EXPECT_EQ(safe_file_part("a-b/c.d"), "a_b_c_d");
  EXPECT_EQ(safe_file_part("x\xc3\xa9y"), "x_y");
  // The path is root/layouts/<hash>-<revision>.json, each part made safe. The joining dash stays,
  // while the dash inside "ab-c" becomes "_".
  EXPECT_EQ(layout_cache_path("/c", "ab-c", "r.1/2"), std::filesystem::path("/c/layouts/ab_c-r_1_2.json"));
}

TEST_F(LayoutCache, LoadedOnceThenFromTheFile) {
  production->on("POST", "/graphql", HttpReply::json(layout_reply("ab-c", "r.1")));
  auto first = load("ab-c", "r.1");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->title, "T");
  // The file holds cached_text, the re-sorted compact layout, not the raw reply.
  EXPECT_EQ(base::read_file(dir.path / "layouts" / "ab_c-r_1.json").value(), cached_text("ab-c", "r.1"));
  EXPECT_EQ(entries(), (std::vector<Entry>{{base::LogLevel::Info, "Layout loaded from Vexa", "layout ab-c, revision r.1"}}));

  auto second = load("ab-c", "r.1");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // The second load came from the file: one request in total and no new log entry.
  EXPECT_EQ(production->request_count(), 1u);
  EXPECT_TRUE(entries().empty());
}

// "ab-c" and "ab_c" share a file name: the file answers only for the ids inside it.
TEST_F(LayoutCache, WrongIdsInTheFileAreAMiss) {
  // The reply follows the hashId in the request body. Both "ab-c" and "ab_c" map to ab_c-r1.json.
  production->on("POST", "/graphql", [](const sim::HttpRequest& r) {
    bool underscore = r.body.find(R"("hashId":"ab_c")") != std::string::npos;
    return HttpReply::json(underscore ? layout_reply("ab_c", "r1") : layout_reply("ab-c", "r1"));
  });
  ASSERT_TRUE(load("ab-c", "r1").has_value());
  auto other = load("ab_c", "r1");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->hash_id, "ab_c");
  // Two requests: the file written for "ab-c" did not answer for "ab_c", because its ids differ.
  EXPECT_EQ(production->request_count(), 2u);
}

TEST_F(LayoutCache, CachedPrivateLayout) {
  std::filesystem::create_directories(dir.path / "layouts");
  // The file is seeded by hand, and no service route exists, so any fetch would be seen.
  std::ofstream(dir.path / "layouts" / "p1-r1.json") << cached_text("p1", "r1", true);
  auto signed_out = load("p1", "r1");
  ASSERT_FALSE(signed_out.has_value());
  // A cached private layout fails without a token rather than being fetched again. With any token
  // it is returned, and neither service is asked.
  EXPECT_EQ(signed_out.error(), kPrivateText);
  auto signed_in = load("p1", "r1", "token");
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_TRUE(signed_in->privacy);
  EXPECT_EQ(production->request_count() + staging->request_count(), 0u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(LayoutCache, CorruptedFileIsFetchedAgain) {
  std::filesystem::create_directories(dir.path / "layouts");
  // A truncated file fails to read, so the layout is fetched and the file rewritten with good
  // content.
  std::ofstream(dir.path / "layouts" / "h-r.json") << "{\"title\":";
  production->on("POST", "/graphql", HttpReply::json(layout_reply("h", "r")));
  ASSERT_TRUE(load("h", "r").has_value());
  EXPECT_EQ(base::read_file(dir.path / "layouts" / "h-r.json").value(), cached_text("h", "r"));
}

// Which origin answers, what the user reads and what the activity log says.
TEST_F(LayoutCache, ProductionThenStaging) {
  const std::string description = "layout h, revision r";
  const std::string good = layout_reply("h", "r");
  // The test shows that a GraphQL error whose message contains PrivateLayout is reported as
  // kPrivateText, and staging is not asked.
  const HttpReply private_reply = HttpReply::json(R"({"errors":[{"message":"x PrivateLayout y"}],"data":null})");
  const HttpReply rejected = HttpReply::json(R"({"errors":[{"message":"a"},{"message":"b"}]})");
  // A null layout. Read with the rows below: production's rejection is still reported when staging
  // then answers null, and a null from production moves on to staging.
  const HttpReply unknown = HttpReply::json(R"({"data":{"layout":null}})");
  struct Case {
    const char* name;
    HttpReply production;
    std::optional<HttpReply> staging;  // nothing: staging must not be asked
    std::string outcome;               // "ok" or the user text
  };
  const Case cases[] = {
      {"production answers", HttpReply::json(good), std::nullopt, "ok"},
      {"production says private", private_reply, std::nullopt, kPrivateText},
      {"production fails, staging answers", HttpReply::status_only(500), HttpReply::json(good), "ok"},
      {"staging does not know it", rejected, unknown, "Vexa rejected the request: a, b"},
      {"both fail", HttpReply::status_only(503), HttpReply::status_only(404), "Could not reach Vexa: 404 Not Found"},
      {"staging rejects", unknown, rejected, "Vexa rejected the request: a, b"},
      {"unreadable layout", HttpReply::json(R"({"data":{"layout":{"title":5}}})"), std::nullopt,
       "Vexa returned something unexpected: invalid type: integer `5`, expected a string at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and services for each row, so no cache file or route leaks between rows.
    vexa_test::TempDir fresh;
    auto p = sim::FakeService::start();
    auto s = sim::FakeService::start();
    p->on("POST", "/graphql", c.production);
    if (c.staging) s->on("POST", "/graphql", *c.staging);
    // Drops earlier entries so only this row's load is compared.
    entries();
    auto r = load_layout({std::nullopt, "h", "r", ""}, fresh.path, {p->origin(), s->origin()});
    EXPECT_EQ(r ? "ok" : r.error(), c.outcome);
    // Staging must be asked exactly once when the row gives it a reply, and never otherwise.
    EXPECT_EQ(s->request_count(), c.staging ? 1u : 0u);
    // Only a layout that reads is cached.
    EXPECT_EQ(std::filesystem::exists(fresh.path / "layouts" / "h-r.json"), c.outcome == "ok");
    // Success logs Info. Failure logs Error, with the description followed by ": " and the same
    // text the user sees.
    Entry expected = c.outcome == "ok"
                         ? Entry{base::LogLevel::Info, "Layout loaded from Vexa", description}
                         : Entry{base::LogLevel::Error, "Couldn't load the layout from Vexa", description + ": " + c.outcome};
    EXPECT_EQ(entries(), std::vector<Entry>{expected});
  }
}

// An unreadable reply leaves a good file of another id that shares its name alone.
TEST_F(LayoutCache, UnreadableReplyKeepsTheFile) {
  std::filesystem::create_directories(dir.path / "layouts");
  // A good file for "a_b" that "a-b" also maps to. The failing load below must leave it untouched.
  std::ofstream(dir.path / "layouts" / "a_b-r.json") << cached_text("a_b", "r");
  production->on("POST", "/graphql", HttpReply::json(R"({"data":{"layout":{"revision":null}}})"));
  staging->on("POST", "/graphql", HttpReply::json(R"({"data":null})"));
  auto r = load("a-b", "r");
  ASSERT_FALSE(r.has_value());
  // The error is production's unreadable reply (null revision), not staging's null data.
  EXPECT_TRUE(r.error().starts_with("Vexa returned something unexpected: invalid type: null, expected struct Revision"));
  EXPECT_EQ(base::read_file(dir.path / "layouts" / "a_b-r.json").value(), cached_text("a_b", "r"));
}

TEST_F(LayoutCache, UnwritableCacheStillLoads) {
  // A regular file named "layouts" stops the folder from being made. Loading still succeeds but
  // fetches every time, hence two requests.
  std::ofstream(dir.path / "layouts") << "a file where the folder should be";
  production->on("POST", "/graphql", HttpReply::json(layout_reply("h", "r")));
  ASSERT_TRUE(load("h", "r").has_value());
  ASSERT_TRUE(load("h", "r").has_value());
  EXPECT_EQ(production->request_count(), 2u);
}

TEST_F(LayoutCache, TwoGeometriesOneFile) {
  production->on("POST", "/graphql", HttpReply::json(layout_reply("h", "r")));
  // Only the last field differs between the two loads, yet the second is served from the same
  // file: one request.
  ASSERT_TRUE(load_layout({std::nullopt, "h", "r", "a"}, dir.path, {production->origin(), staging->origin()}));
  ASSERT_TRUE(load_layout({std::nullopt, "h", "r", "b"}, dir.path, {production->origin(), staging->origin()}));
  EXPECT_EQ(production->request_count(), 1u);
}

}  // namespace
