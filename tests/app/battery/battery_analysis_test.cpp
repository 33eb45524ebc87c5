// The figures of one half over a session's samples, as the session list writes them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/battery/battery.h"

namespace corvane {
namespace {

Sample at(uint64_t t, HalfSample left = {}) {
  Sample s;
  s.t = t;
  s.left = left;
  return s;
}

HalfSample current(int16_t ma) {
  HalfSample h;
  h.current_ma = ma;
  return h;
}

using base::json::Json;

// The cases live in a file the page's own analysis reads too, so both compute the same records.
Json analysis_cases() {
  std::ifstream in(std::string(CORVANE_BATTERY_CASES), std::ios::binary);
  EXPECT_TRUE(in) << CORVANE_BATTERY_CASES;
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// CORVANE_WRITE_BATTERY_CASES=1 writes this side's records into the file instead of comparing: for a
// new case, whose record is then checked by hand.
TEST(BatteryAnalysis, SharedCases) {
  Json cases = analysis_cases();
  const bool write = std::getenv("CORVANE_WRITE_BATTERY_CASES") != nullptr;
  for (Json& c : cases.at("sessions")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    std::vector<Sample> samples;
    for (const Json& sample : c.at("samples")) {
      auto read = read_sample_line(sample.dump());
      ASSERT_TRUE(read) << read.error().text();
      samples.push_back(*read);
    }
    const dorn::core::Half half = c.at("half") == "left" ? dorn::core::Half::Left : dorn::core::Half::Right;
    const Json analysis = base::json::to_json(analyze_session(samples, half));
    if (write) c["analysis"] = analysis;
    // Numbers compare by value: the file may write 60 where the writer gives 60.0.
    else EXPECT_EQ(analysis, c.at("analysis"));
  }
  if (write) std::ofstream(std::string(CORVANE_BATTERY_CASES), std::ios::binary) << cases.dump(1) << "\n";
  for (const Json& c : cases.at("phases")) {
    const auto status = c.at("status").get<uint8_t>();
    const std::optional<bool> vbus = c.at("vbus").is_null() ? std::nullopt : std::optional(c.at("vbus").get<bool>());
    EXPECT_EQ(base::json::to_json(charger_phase(status, vbus)), c.at("phase")) << int(status);
  }
}

TEST(BatteryAnalysis, BothHalvesInOnePass) {
  std::vector<Sample> mixed{at(0, current(100)), at(3600000, current(-100))};
  mixed[1].right.soc = 4;
  auto both = analyze_halves(mixed);
  EXPECT_EQ(base::json::to_json(both.left), base::json::to_json(analyze_session(mixed, dorn::core::Half::Left)));
  EXPECT_EQ(base::json::to_json(both.right), base::json::to_json(analyze_session(mixed, dorn::core::Half::Right)));
}

}  // namespace
}  // namespace corvane
