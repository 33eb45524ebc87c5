#include "cvn/vexa/flash_link.h"

#include <gtest/gtest.h>

namespace {

using cvn::vexa::FlashLink;
using cvn::vexa::FlashLinkError;
using cvn::vexa::Geometry;
using K = FlashLinkError::Kind;

TEST(FlashLink, Table) {
  // A 64-character revision is accepted; 65 characters gives Invalid.
  const std::string id64(64, 'a'), id65(65, 'a');
  struct Case {
    std::string link;
    // Holds either the link expected or the error expected; the loop below branches on which.
    std::variant<FlashLink, FlashLinkError> want;
  } cases[] = {
      {"corvane://flash?geometry=pellion&layout=aBc12&revision=x9Y", FlashLink{"aBc12", "x9Y", Geometry::Pellion}},
      {"corvane://flash?revision=x9Y&layout=aBc12&geometry=pellion", FlashLink{"aBc12", "x9Y", Geometry::Pellion}},
      {"CORVANE://FLASH/?geometry=fennic-qv&layout=a&revision=b", FlashLink{"a", "b", Geometry::FennicQv}},
      {"corvane://flash//?geometry=fennic-qv&layout=a&revision=b", FlashLinkError{K::WrongHost}},
      {"corvane:/flash?geometry=pellion&layout=a&revision=b", FlashLinkError{K::WrongScheme}},
      {"xcorvane://flash?geometry=pellion&layout=a&revision=b", FlashLinkError{K::WrongScheme}},
      {"corvane-flash", FlashLinkError{K::WrongScheme}},
      {"corvane://", FlashLinkError{K::WrongHost}},
      {"corvane://open?geometry=pellion", FlashLinkError{K::WrongHost}},
      {"corvane://fla#sh?geometry=pellion", FlashLinkError{K::MalformedQuery}},
      {"corvane://flash?geometry=pellion&layout=a&revision=b#top", FlashLinkError{K::MalformedQuery}},
      {"corvane://flash?geometry=pellion&layout&revision=b", FlashLinkError{K::MalformedQuery}},
      {"corvane://flash", FlashLinkError{K::Missing, "geometry"}},
      {"corvane://flash?geometry=pellion", FlashLinkError{K::Missing, "layout"}},
      {"corvane://flash?geometry=pellion&layout=a", FlashLinkError{K::Missing, "revision"}},
      {"corvane://flash?geometry=Pellion&layout=a&revision=b", FlashLinkError{K::UnknownGeometry}},
      {"corvane://flash?geometry=&layout=a&revision=b", FlashLinkError{K::UnknownGeometry}},
      {"corvane://flash?layout=&layout=x", FlashLinkError{K::Repeated, "layout"}},
      {"corvane://flash?x=1&x=2&&geometry=tarnwick&layout=a&revision=b&", FlashLink{"a", "b", Geometry::Tarnwick}},
      {"corvane://flash?geometry=pellion&layout=a&revision=" + id64, FlashLink{"a", id64, Geometry::Pellion}},
      {"corvane://flash?geometry=pellion&layout=a&revision=" + id65, FlashLinkError{K::Invalid, "revision"}},
      {"corvane://flash?geometry=pellion&layout=a%20b&revision=b", FlashLinkError{K::Invalid, "layout"}},
      {"corvane://flash?geometry=pellion&layout=&revision=b", FlashLinkError{K::Invalid, "layout"}},
      {"corvane://flash?geometry=pellion&layout=a=b&revision=b", FlashLinkError{K::Invalid, "layout"}},
      {"corvane://flash?geometry=skelmir-qv-st&Layout=z&layout=a_-9&revision=B", FlashLink{"a_-9", "B", Geometry::SkelmirQvSt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = cvn::vexa::parse_flash_link(c.link);
    // A row expecting a link asserts success and prints the error text if parsing failed;
    // otherwise the error must match both kind and field exactly.
    if (auto* want = std::get_if<FlashLink>(&c.want)) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::get<FlashLinkError>(c.want)) << r.error().text();
    }
  }
}

TEST(FlashLink, LengthLimitInBytes) {
  std::string base = "corvane://flash?geometry=pellion&layout=a&revision=b&pad=";
  // Pads with x so the whole link is exactly 512 bytes; the unknown pad key is skipped so the link
  // parses, and one byte more gives TooLong.
  std::string exact = base + std::string(512 - base.size(), 'x');
  ASSERT_EQ(exact.size(), 512u);
  EXPECT_TRUE(cvn::vexa::parse_flash_link(exact));
  auto too_long = cvn::vexa::parse_flash_link(exact + "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, K::TooLong);
}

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
  // Each kind has one fixed text; Missing, Repeated and Invalid insert the field name.
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(FlashLink, GeometrySlugs) {
  const char* slugs[] = {"skelmir-qv", "skelmir-qv-st", "fennic-qv", "quarrender",
                         "pellion",    "wireless-pellion", "tarnwick"};
  // Codes 0 to 6 are cast straight to Geometry, so the slug list must stay in the enum's order;
  // each slug must also map back to the same value.
  for (uint8_t code = 0; code < 7; ++code) {
    auto g = static_cast<Geometry>(code);
    EXPECT_EQ(cvn::vexa::slug(g), slugs[code]);
    EXPECT_EQ(cvn::vexa::geometry_from_slug(slugs[code]), g);
  }
  // Matching is exact: a leading space or an empty text gives no geometry.
  EXPECT_FALSE(cvn::vexa::geometry_from_slug(" pellion"));
  EXPECT_FALSE(cvn::vexa::geometry_from_slug(""));
}

TEST(FlashLink, CheckLinkId) {
  // An accepted id comes back unchanged.
  EXPECT_EQ(cvn::vexa::check_link_id("ab-c_9", "layout"), "ab-c_9");
  // No value at all is Missing, not Invalid.
  EXPECT_EQ(cvn::vexa::check_link_id(std::nullopt, "revision").error(), (FlashLinkError{K::Missing, "revision"}));
  // A slash and a non-ASCII letter are both Invalid, tagged with the field name passed in.
  EXPECT_EQ(cvn::vexa::check_link_id("a/b", "layout").error(), (FlashLinkError{K::Invalid, "layout"}));
  EXPECT_EQ(cvn::vexa::check_link_id("é", "layout").error(), (FlashLinkError{K::Invalid, "layout"}));
}

}  // namespace
