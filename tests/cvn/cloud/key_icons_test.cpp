// Key pictures: served from the cache at once and refreshed behind the reply, against a local
// static-asset origin.

#include "cvn/cloud/key_icons.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/activity_log.h"
#include "base/file.h"
#include "sim/fake_service.h"
#include "temp_dir.h"

namespace {

using namespace cvn::cloud;
using sim::HttpReply;

// Two different bodies let a test tell which theme's picture came back.
const char* const kDark = "<svg id=\"dark\"/>";
const char* const kLight = "<svg id=\"light\"/>";

// Members initialise in declaration order, so place is built after the service and the temp dir it
// uses. Each test gets its own cache root and asset origin.
struct KeyIcons : ::testing::Test {
  std::unique_ptr<sim::FakeService> assets = sim::FakeService::start();
  vexa_test::TempDir dir;
  KeyIconPlace place{dir.path, assets->origin()};
  // Refreshes are kept and run when the test says, after the reply.
  std::vector<std::function<void()>> refreshes;
  std::vector<KeyIconUpdate> announced;

  // Runs get_key_icon with a scheduler that stores refresh callbacks instead of running them, and
  // an announcer that records every update.
  std::expected<std::string, std::string> get(std::string_view icon, std::string_view theme) {
    return get_key_icon(
        place, icon, theme, [this](std::function<void()> r) { refreshes.push_back(std::move(r)); },
        [this](const KeyIconUpdate& u) { announced.push_back(u); });
  }
  void run_refreshes() {
    // Moving the list out first means a refresh that schedules another one appends to the fresh
    // list, not to the vector being iterated. clear() then makes the emptied state explicit.
    auto pending = std::move(refreshes);
    refreshes.clear();
    for (auto& r : pending) r();
  }
  // Writes a file straight into the icons subfolder to stand for an already cached picture.
  void cache(std::string_view file, std::string_view text) {
    std::filesystem::create_directories(dir.path / "icons");
    std::ofstream(dir.path / "icons" / file) << text;
  }
  std::optional<std::string> cached(std::string_view file) {
    auto t = base::read_file(dir.path / "icons" / file);
    return t ? std::optional(*t) : std::nullopt;
  }
  // Returns request targets in the order the asset service received them.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& r : assets->requests()) out.push_back(r.target);
    return out;
  }
};

TEST_F(KeyIcons, CachePathEscapesTheName) {
  // In these cases each byte of '.', space and the two UTF-8 bytes of é becomes '~' plus two
  // lowercase hex digits, while letters, digits, '_' and '-' stay as they are. The theme follows a
  // '-', so an empty name gives "-light.svg".
  EXPECT_EQ(icon_cache_path("/c", "a.b", "dark"), std::filesystem::path("/c/icons/a~2eb-dark.svg"));
  EXPECT_EQ(icon_cache_path("/c", "a b_c-d\xc3\xa9", "light"), std::filesystem::path("/c/icons/a~20b_c-d~c3~a9-light.svg"));
  EXPECT_EQ(icon_cache_path("/c", "", "light"), std::filesystem::path("/c/icons/-light.svg"));
}

TEST_F(KeyIcons, UnknownThemeAsksNothing) {
  // Theme names are case-sensitive, and an unknown one fails before any request is made.
  auto r = get("x", "Dark");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no such theme: Dark");
  EXPECT_EQ(assets->request_count(), 0u);
}

TEST_F(KeyIcons, MissFallsBackToTheLightPicture) {
  // Only the light picture is served. The dark one is tried first, then light, and only the light
  // body is cached. A reply fetched over the network schedules no refresh.
  assets->on("GET", "/x-light.svg", HttpReply::text(kLight, 200, "image/svg+xml"));
  auto r = get("x", "dark");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, kLight);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/x-dark.svg", "/x-light.svg"}));
  EXPECT_EQ(cached("x-light.svg"), kLight);
  EXPECT_FALSE(cached("x-dark.svg"));
  EXPECT_TRUE(refreshes.empty());
}

// Only the light file cached: the reply is that file; the refresh asks for the dark picture first,
// caches it and announces it under the theme asked for.
TEST_F(KeyIcons, HitThenRefreshAnnouncesTheNewPicture) {
  cache("x-light.svg", kLight);
  assets->on("GET", "/x-dark.svg", HttpReply::text(kDark));
  auto r = get("x", "dark");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kLight);
  // A cache hit answers with no request at all. The fetch waits for run_refreshes.
  EXPECT_EQ(assets->request_count(), 0u);
  run_refreshes();
  EXPECT_EQ(paths(), std::vector<std::string>{"/x-dark.svg"});
  EXPECT_EQ(cached("x-dark.svg"), kDark);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(announced[0])),
            R"({"icon":"x","theme":"dark","svg":"<svg id=\"dark\"/>"})");

  // The same picture again: refreshed, nothing to announce.
  ASSERT_EQ(get("x", "dark").value(), kDark);
  // Dark is now cached, so the reply is kDark. The refresh fetches the same body, so nothing new
  // is announced.
  run_refreshes();
  EXPECT_EQ(announced.size(), 1u);
  // A refresh that fails is silent.
  assets->on("GET", "/x-dark.svg", HttpReply::status_only(500));
  // A failed refresh leaves the cached file untouched and logs no announcement.
  ASSERT_EQ(get("x", "dark").value(), kDark);
  run_refreshes();
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(cached("x-dark.svg"), kDark);
}

TEST_F(KeyIcons, NotAnSvgIsNotCached) {
  assets->on("GET", "/x-light.svg", HttpReply::text("<html>error</html>", 200, "text/html"));
  // Notes the last log sequence number first, so that only entries written by this call are
  // collected.
  auto before = base::ActivityLog::instance().snapshot();
  uint64_t seq = before.entries.empty() ? 0 : before.entries.back().seq;
  auto r = get("x", "light");
  ASSERT_FALSE(r.has_value());
  // A 200 reply whose body is not an SVG counts as a failure. It is not cached, and it is logged
  // once as a warning under corvane::vexa.
  EXPECT_EQ(r.error(), "Vexa returned something unexpected: not an SVG");
  EXPECT_FALSE(cached("x-light.svg"));
  std::vector<std::string> logged;
  for (auto& e : base::ActivityLog::instance().snapshot().entries)
    if (e.seq > seq && e.target == "corvane::vexa")
      logged.push_back(fmt::format("{} {} ({})", base::level_word(e.level), e.message, e.detail.value_or("")));
  EXPECT_EQ(logged, std::vector<std::string>{
                        "WARN Couldn't load a key picture from Vexa (x: Vexa returned something unexpected: not an SVG)"});
}

// The last candidate's failure is the one the user reads.
TEST_F(KeyIcons, LastFailureWins) {
  // Dark fails because its body is not an SVG, and light fails with 404. Light is tried last, so
  // its error is the one returned.
  assets->on("GET", "/x-dark.svg", HttpReply::text("nope"));
  assets->on("GET", "/x-light.svg", HttpReply::status_only(404));
  auto r = get("x", "dark");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not reach Vexa: 404 Not Found");
}

TEST_F(KeyIcons, NameIsOnePathSegment) {
  // A '/' in the name is percent-encoded in the request path and escaped as ~2f in the cache file
  // name.
  assets->on("GET", "/a%2Fb-light.svg", HttpReply::text(kLight));
  ASSERT_EQ(get("a/b", "light").value(), kLight);
  EXPECT_EQ(paths(), std::vector<std::string>{"/a%2Fb-light.svg"});
  EXPECT_EQ(cached("a~2fb-light.svg"), kLight);
}

TEST_F(KeyIcons, FileThatIsNotUtf8IsAMiss) {
  // A cached file that is not valid UTF-8 counts as a miss: it is fetched at once, overwritten,
  // and no refresh is scheduled.
  cache("x-light.svg", "<svg>\xff</svg>");
  assets->on("GET", "/x-light.svg", HttpReply::text(kLight));
  ASSERT_EQ(get("x", "light").value(), kLight);
  EXPECT_EQ(cached("x-light.svg"), kLight);
  EXPECT_TRUE(refreshes.empty());
}

}  // namespace
