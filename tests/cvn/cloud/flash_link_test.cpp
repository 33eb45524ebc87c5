/*
 * Tests the flash-link parser against a JSON table of links and expected outcomes, then checks the
 * 512-byte limit, each error kind's text, the geometry–slug round trip and the id check. A table
 * row holds either "ok", with a layout, a revision and a geometry slug, or "error", with a kind
 * name, an optional key and the expected text. The parse result is compared with a FlashLink or
 * FlashLinkError built from that row.
 */
#include "cvn/cloud/flash_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace {

using base::json::Json;
using cvn::cloud::FlashLink;
using cvn::cloud::FlashLinkError;
using cvn::cloud::Geometry;
using K = FlashLinkError::Kind;

// The links and their answers, shared with the page's reading of links: tests/fixtures/flash_links.json.
TEST(FlashLink, Table) {
  std::ifstream in(FLASH_LINKS);
  // The stream is checked before parsing, and the failure prints the FLASH_LINKS path, so a
  // missing table is reported clearly.
  ASSERT_TRUE(in) << FLASH_LINKS;
  const auto table = Json::parse(in);
  // Maps the kind names used in the table to enum values. A row whose kind name is not listed here
  // fails the ASSERT_NE below instead of being compared with the wrong kind.
  const std::pair<std::string_view, K> kinds[] = {
      {"TooLong", K::TooLong},
      {"WrongScheme", K::WrongScheme},
      {"WrongHost", K::WrongHost},
      {"MalformedQuery", K::MalformedQuery},
      {"Missing", K::Missing},
      {"Repeated", K::Repeated},
      {"UnknownGeometry", K::UnknownGeometry},
      {"Invalid", K::Invalid},
  };
  // At least 25 rows must be read, so an empty or truncated table cannot pass without checking
  // anything.
  ASSERT_GE(table.at("links").size(), 25u);
  for (const auto& row : table.at("links")) {
    const auto link = row.at("link").get<std::string>();
    SCOPED_TRACE(link);
    auto r = cvn::cloud::parse_flash_link(link);
    if (row.contains("ok")) {
      const auto& ok = row.at("ok");
      // The table stores geometry slugs, not codes. An unknown slug in an "ok" row fails here,
      // before the parse result is checked.
      auto geometry = cvn::cloud::geometry_from_slug(ok.at("geometry").get<std::string>());
      ASSERT_TRUE(geometry);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, (FlashLink{ok.at("layout").get<std::string>(), ok.at("revision").get<std::string>(), *geometry}));
    } else {
      const auto& error = row.at("error");
      const auto kind =
          std::ranges::find(kinds, error.at("kind").get<std::string>(), &std::pair<std::string_view, K>::first);
      ASSERT_NE(kind, std::end(kinds));
      ASSERT_FALSE(r);
      // Rows without a "key" compare against an empty key, which matches errors such as TooLong
      // that carry none.
      EXPECT_EQ(r.error(), (FlashLinkError{kind->second, error.value("key", "")})) << r.error().text();
      EXPECT_EQ(r.error().text(), error.at("text").get<std::string>());
    }
  }
}

TEST(FlashLink, LengthLimitInBytes) {
  std::string base = "corvane://flash?geometry=pellion&layout=a&revision=b&pad=";
  // Pads the link with 'x' to exactly 512 bytes. That link must parse, and one more byte must give
  // TooLong, so the limit includes 512.
  std::string exact = base + std::string(512 - base.size(), 'x');
  ASSERT_EQ(exact.size(), 512u);
  EXPECT_TRUE(cvn::cloud::parse_flash_link(exact));
  auto too_long = cvn::cloud::parse_flash_link(exact + "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, K::TooLong);
}

// Missing, Repeated and Invalid put their key into the text; the other kinds ignore it.
TEST(FlashLink, Texts) {
  struct Case {
    FlashLinkError e;
    std::string_view text;
  } cases[] = {
      {{K::TooLong}, "link is longer than 512 characters"},
      {{K::WrongScheme}, "not a corvane:// link"},
      {{K::WrongHost}, "not a corvane://flash link"},
      {{K::MalformedQuery}, "malformed query"},
      {{K::Missing, "layout"}, "no layout"},
      {{K::Repeated, "revision"}, "revision given more than once"},
      {{K::UnknownGeometry}, "unknown geometry"},
      {{K::Invalid, "layout"}, "invalid layout"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(FlashLink, GeometrySlugs) {
  const char* slugs[] = {"skelmir-qv", "skelmir-qv-st", "fennic-qv", "quarrender",
                         "pellion",    "wireless-pellion", "tarnwick"};
  // Casts codes 0 to 6 to Geometry and expects the slugs in this array's order, in both
  // directions.
  for (uint8_t code = 0; code < 7; ++code) {
    auto g = static_cast<Geometry>(code);
    EXPECT_EQ(cvn::cloud::slug(g), slugs[code]);
    EXPECT_EQ(cvn::cloud::geometry_from_slug(slugs[code]), g);
  }
  // Slug matching is exact: a leading space and the empty string are both refused.
  EXPECT_FALSE(cvn::cloud::geometry_from_slug(" pellion"));
  EXPECT_FALSE(cvn::cloud::geometry_from_slug(""));
}

TEST(FlashLink, CheckLinkId) {
  // An accepted id comes back unchanged; letters, digits, '-' and '_' pass.
  EXPECT_EQ(cvn::cloud::check_link_id("ab-c_9", "layout"), "ab-c_9");
  // A missing id gives Missing, and '/' or a non-ASCII letter gives Invalid, each naming the key
  // passed in.
  EXPECT_EQ(cvn::cloud::check_link_id(std::nullopt, "revision").error(), (FlashLinkError{K::Missing, "revision"}));
  EXPECT_EQ(cvn::cloud::check_link_id("a/b", "layout").error(), (FlashLinkError{K::Invalid, "layout"}));
  EXPECT_EQ(cvn::cloud::check_link_id("é", "layout").error(), (FlashLinkError{K::Invalid, "layout"}));
}

}  // namespace
