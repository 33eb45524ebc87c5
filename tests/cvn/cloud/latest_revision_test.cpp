/*
 * Tests how a keyboard model and product id map to a firmware geometry slug, and how the latest
 * revision of a layout is looked up over origins served by local fake services. The Lookup fixture
 * starts a production and a staging service and passes their origins in that order, so production
 * is always asked first. The tables show that a not-found answer moves on to the next origin, a
 * 500 or an unreadable body ends the lookup with the offline text, and a missing model fails
 * before any request is sent.
 */
#include "cvn/cloud/latest_revision.h"

#include <gtest/gtest.h>

#include "sim/fake_service.h"

namespace {

using dorn::core::KeyboardModel;

// Read from the table: SkelmirQv with pid 0x2001 gives "skelmir-qv", while 0x2010, 0x2020 and
// 0x2030 all give "skelmir-qv-st". Both Pellion models share "pellion", and having no model gives
// no slug whatever the pid.
TEST(LatestRevision, GeometryOfEachModel) {
  struct Case {
    std::optional<KeyboardModel> model;
    uint16_t pid;
    std::optional<std::string_view> slug;
  } cases[] = {
      {KeyboardModel::SkelmirQv, 0x2001, "skelmir-qv"},     {KeyboardModel::SkelmirQv, 0x2010, "skelmir-qv-st"},
      {KeyboardModel::SkelmirQv, 0x2020, "skelmir-qv-st"},  {KeyboardModel::SkelmirQv, 0x2030, "skelmir-qv-st"},
      {KeyboardModel::FennicQv, 0x2010, "fennic-qv"},       {KeyboardModel::Quarrender, 0, "quarrender"},
      {KeyboardModel::Pellion, 0, "pellion"},               {KeyboardModel::WirelessPellion, 0, "pellion"},
      {std::nullopt, 0x2010, std::nullopt},
  };
  // The pid is streamed so a failing row can be found, though 0x2010 appears in three rows.
  for (const auto& c : cases) EXPECT_EQ(cvn::cloud::firmware_geometry(c.model, c.pid), c.slug) << c.pid;
}

struct Lookup : ::testing::Test {
  std::unique_ptr<sim::FakeService> production = sim::FakeService::start();
  std::unique_ptr<sim::FakeService> staging = sim::FakeService::start();
  // "aBc12" is the hash id that appears in the request path /firmware/latest/aBc12. SkelmirQv with
  // pid 0x2010 resolves to "skelmir-qv-st", the geometry that NotFoundMovesToTheNextOrigin
  // expects.
  cvn::cloud::LayoutIdentity layout{"aBc12", "old", 0x2010, KeyboardModel::SkelmirQv};

  std::vector<std::string> origins() const { return {production->origin(), staging->origin()}; }
};

TEST_F(Lookup, WithoutAModelNothingIsSent) {
  // With no model, firmware_geometry returns nullopt, so the lookup stops before any request; both
  // request counts stay zero.
  layout.model.reset();
  auto r = cvn::cloud::find_latest_revision(layout, origins());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vexa has no firmware for this keyboard model.");
  EXPECT_EQ(production->request_count() + staging->request_count(), 0u);
}

TEST_F(Lookup, NotFoundMovesToTheNextOrigin) {
  // Only staging has a route. Production has none and answers not found, the same thing the "404
  // at both" row relies on.
  staging->on("GET", "/firmware/latest/aBc12", sim::HttpReply::json(R"({"latest":"new9"})"));
  auto r = cvn::cloud::find_latest_revision(layout, origins());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->geometry, "skelmir-qv-st");
  EXPECT_EQ(r->revision, "new9");
  // Production was still asked first, with the same target.
  EXPECT_EQ(production->requests().at(0).target, "/firmware/latest/aBc12");
}

TEST_F(Lookup, OutcomesOverTwoOrigins) {
  const std::string no_layout = "Vexa has no layout at that link. Check the link and try again.";
  const std::string offline = "Couldn't reach Vexa. Check your internet connection and try again.";
  struct Case {
    std::string name;
    std::optional<sim::HttpReply> production, staging;
    std::string want;  // revision or error text
    size_t staging_requests;
  } cases[] = {
      {"production answers", sim::HttpReply::json(R"({"latest":"p1"})"), std::nullopt, "p1", 0},
      {"404 at both", std::nullopt, std::nullopt, no_layout, 1},
      {"500 ends the lookup", sim::HttpReply::status_only(500), sim::HttpReply::json(R"({"latest":"s"})"), offline, 0},
      {"bad body ends the lookup", sim::HttpReply::text("<html>"), sim::HttpReply::json(R"({"latest":"s"})"), offline,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh services for each row, so routes and request counts do not carry over. origins() reads
    // these members, so the new addresses are used.
    production = sim::FakeService::start();
    staging = sim::FakeService::start();
    if (c.production) production->on("GET", "/firmware/latest/aBc12", *c.production);
    if (c.staging) staging->on("GET", "/firmware/latest/aBc12", *c.staging);
    auto r = cvn::cloud::find_latest_revision(layout, origins());
    // On success the revision is compared; on failure, the user text.
    EXPECT_EQ(r ? r->revision : r.error(), c.want);
    EXPECT_EQ(staging->request_count(), c.staging_requests);
  }
}

}  // namespace
