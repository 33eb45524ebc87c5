// The figures of one half over a session's samples, as the session list writes them.

#include <gtest/gtest.h>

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

std::string left_json(const std::vector<Sample>& samples) {
  return base::json::dump_compact(base::json::to_json(analyze_session(samples, Half::Left)));
}

TEST(BatteryAnalysis, EdgeCases) {
  HalfSample soc80_discharging;
  soc80_discharging.soc = 80;
  soc80_discharging.current_ma = -200;
  HalfSample cc500, cc300;
  cc500.chg_status = cc300.chg_status = 9;
  cc500.current_ma = 500;
  cc300.current_ma = 300;
  HalfSample soc80, soc60;
  soc80.soc = 80;
  soc60.soc = 60;

  struct Case {
    const char* name;
    std::vector<Sample> samples;
    const char* json;
  } cases[] = {
      {"no samples", {},
       R"({"duration_s":0.0,"first_soc":null,"last_soc":null,"soc_delta":null,"soc_rate_per_h":null,)"
       R"("voltage":{"min":null,"max":null,"avg":null},"current":{"min":null,"max":null,"avg":null},)"
       R"("temp":{"min":null,"max":null,"avg":null},"mah_charged":0.0,"mah_discharged":0.0,"phase_seconds":[],)"
       R"("projected_runtime_h":null,"unknown_samples":0,"sample_count":0,"class":"idle"})"},
      {"one discharging sample", {at(1000, soc80_discharging)},
       R"({"duration_s":0.0,"first_soc":80,"last_soc":80,"soc_delta":0,"soc_rate_per_h":null,)"
       R"("voltage":{"min":null,"max":null,"avg":null},"current":{"min":-200.0,"max":-200.0,"avg":-200.0},)"
       R"("temp":{"min":null,"max":null,"avg":null},"mah_charged":0.0,"mah_discharged":0.0,"phase_seconds":[],)"
       R"("projected_runtime_h":null,"unknown_samples":0,"sample_count":1,"class":"discharge"})"},
      {"constant current for a minute", {at(0, cc500), at(60000, cc300)},
       R"({"duration_s":60.0,"first_soc":null,"last_soc":null,"soc_delta":null,"soc_rate_per_h":null,)"
       R"("voltage":{"min":null,"max":null,"avg":null},"current":{"min":300.0,"max":500.0,"avg":400.0},)"
       R"("temp":{"min":null,"max":null,"avg":null},"mah_charged":6.666666666666667,"mah_discharged":0.0,)"
       R"("phase_seconds":[{"phase":"constant_current","seconds":60.0}],"projected_runtime_h":null,)"
       R"("unknown_samples":0,"sample_count":2,"class":"charge"})"},
      {"soc only, two hours", {at(0, soc80), at(7200000, soc60)},
       R"({"duration_s":7200.0,"first_soc":80,"last_soc":60,"soc_delta":-20,"soc_rate_per_h":-10.0,)"
       R"("voltage":{"min":null,"max":null,"avg":null},"current":{"min":null,"max":null,"avg":null},)"
       R"("temp":{"min":null,"max":null,"avg":null},"mah_charged":0.0,"mah_discharged":0.0,"phase_seconds":[],)"
       R"("projected_runtime_h":10.0,"unknown_samples":0,"sample_count":2,"class":"discharge"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(left_json(c.samples), c.json);
  }
}

TEST(BatteryAnalysis, ChargeFlowAndClasses) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    double charged, discharged;
    SessionClass klass;
  } cases[] = {
      {"crossing zero over an hour", {at(0, current(100)), at(3600000, current(-100))}, 25, 25, SessionClass::Mixed},
      {"gap breaks the chain", {at(0, current(100)), at(1000), at(3600000, current(100))}, 0, 0, SessionClass::Charge},
      {"same time", {at(5, current(100)), at(5, current(100))}, 0, 0, SessionClass::Charge},
      {"time going back", {at(5000, current(-100)), at(1000, current(-100))}, 0, 0, SessionClass::Discharge},
      {"average of exactly 5", {at(0, current(5))}, 0, 0, SessionClass::Idle},
      {"average of exactly -5", {at(0, current(-5))}, 0, 0, SessionClass::Idle},
      // 100 mAh in, then (after a sample without current) 25 mAh out: the smaller share is 0.2 exactly.
      {"share of exactly 0.2",
       {at(0, current(100)), at(3600000, current(100)), at(3600001), at(3600002, current(-100)),
        at(3600002 + 900000, current(-100))},
       100, 25, SessionClass::Mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = analyze_session(c.samples, Half::Left);
    EXPECT_EQ(a.mah_charged, c.charged);
    EXPECT_EQ(a.mah_discharged, c.discharged);
    EXPECT_EQ(a.klass, c.klass);
  }

  // A half with no readings in five samples.
  std::vector<Sample> five(5);
  auto right = analyze_session(five, Half::Right);
  EXPECT_EQ(right.unknown_samples, 5u);
  EXPECT_EQ(right.sample_count, 5u);
  EXPECT_EQ(right.klass, SessionClass::Idle);

  // Both halves from one pass equal two separate passes.
  std::vector<Sample> mixed{at(0, current(100)), at(3600000, current(-100))};
  mixed[1].right.soc = 4;
  auto both = analyze_halves(mixed);
  EXPECT_EQ(base::json::to_json(both.left), base::json::to_json(analyze_session(mixed, Half::Left)));
  EXPECT_EQ(base::json::to_json(both.right), base::json::to_json(analyze_session(mixed, Half::Right)));
}

TEST(BatteryAnalysis, ChargerPhases) {
  struct Case {
    uint8_t status;
    std::optional<bool> vbus;
    ChargerPhase phase;
  } cases[] = {
      {0, true, ChargerPhase::NoBattery},   {0, false, ChargerPhase::Idle},
      {0, std::nullopt, ChargerPhase::Idle}, {1, std::nullopt, ChargerPhase::Idle},
      {3, std::nullopt, ChargerPhase::Full}, {129, std::nullopt, ChargerPhase::Supplement},
      {193, std::nullopt, ChargerPhase::PausedDieTemp}, {192, true, ChargerPhase::NoBattery},
      {192, false, ChargerPhase::PausedDieTemp}, {8, true, ChargerPhase::NoBattery},
      {8, std::nullopt, ChargerPhase::ConstantCurrent},
  };
  for (const auto& c : cases) EXPECT_EQ(charger_phase(c.status, c.vbus), c.phase) << int(c.status);
}

}  // namespace
}  // namespace corvane
