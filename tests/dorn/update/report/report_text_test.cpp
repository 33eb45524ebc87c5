// The report's small texts: durations, counter lists, the power gate, tags and the battery texts.
#include "dorn/update/report/report_text.h"

#include <gtest/gtest.h>

namespace dorn::update::report {
namespace {

// Under 1000 ms the text is whole milliseconds. Below a minute it is seconds with one decimal,
// rounded half up: 1049 gives 1.0 s and 1050 gives 1.1 s, so 59999 reads "60.0 s" rather than a
// minute. From 60000 it is minutes and seconds, and from an hour hours and minutes, both
// truncated: 7259000 is 2 h 0 min 59 s and reads "2 h 0 min".
TEST(ReportFormat, Durations) {
  // The last case is the largest 32-bit seconds count in milliseconds, which needs 64 bits and
  // still comes out as whole hours and minutes.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 ms"},          {999, "999 ms"},          {1000, "1.0 s"},           {1049, "1.0 s"},
      {1050, "1.1 s"},      {59949, "59.9 s"},        {59999, "60.0 s"},         {60000, "1 min 0 s"},
      {61999, "1 min 1 s"}, {3599999, "59 min 59 s"}, {3600000, "1 h 0 min"},    {7259000, "2 h 0 min"},
      {7260000, "2 h 1 min"}, {uint64_t{4294967295} * 1000, "1193046 h 28 min"},
  };
  // Streaming the input names the failing case.
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_duration_ms(ms), text) << ms;
}

TEST(ReportFormat, CountsGateAndTags) {
  using Counts = std::vector<std::pair<std::string_view, uint16_t>>;
  EXPECT_EQ(join_counts(Counts{}), "");
  // Zero counts are dropped, so an all-zero list gives the same empty text as no list.
  EXPECT_EQ(join_counts(Counts{{"overrun", 0}, {"noise", 0}}), "");
  // Nonzero entries keep their order and are joined by ", "; the uint16 maximum prints in full.
  EXPECT_EQ(join_counts(Counts{{"overrun", 3}, {"framing", 0}, {"RX queue full", 65535}}),
            "overrun 3, RX queue full 65535");
  // Codes 0 to 3 have their own texts; any other code prints as "unknown" with its number.
  const std::pair<uint8_t, const char*> gates[] = {{0, "waiting for a battery verdict"}, {1, "ok"},
                                                   {2, "critical battery"},            {3, "done (shipping)"},
                                                   {4, "unknown (4)"},                 {255, "unknown (255)"}};
  for (const auto& [gate, text] : gates) EXPECT_EQ(power_gate_text(gate), text);
}

TEST(ReportFormat, HalfSummaries) {
  // known has a level of 80 and both flags set, unknown has no level and neither flag; the "no
  // battery, no charger report" case shows that clearing the flags drops the state text and leaves
  // only the level.
  const HalfFlags known{80, true, true}, unknown{std::nullopt, false, false};
  struct Case {
    const char* name;
    HalfFlags half;
    uint8_t state;
    std::optional<std::string_view> speed;
    std::string summary;
  };
  // Charge complete wins over constant current when both bits are set; constant current adds the
  // speed when one is given and says plain "charging" otherwise; with no level and no flags the
  // summary is just "unknown".
  const Case cases[] = {
      {"no battery", known, 0, "fast", "80% no battery detected"},
      {"no battery, no charger report", {80, false, false}, 0, std::nullopt, "80%"},
      {"full beats everything after it", known, kBatteryDetected | kChargeComplete | kConstantCurrent, "fast", "80% full"},
      {"trickle", known, kBatteryDetected | kTrickleCharging, std::nullopt, "80% trickle charging"},
      {"constant current, fast", known, kBatteryDetected | kConstantCurrent, "fast", "80% fast charging"},
      {"constant current, no speed", known, kBatteryDetected | kConstantCurrent, std::nullopt, "80% charging"},
      {"constant voltage", known, kBatteryDetected | kConstantVoltage, "slow", "80% topping up"},
      {"recharging", known, kBatteryDetected | kRecharging, "slow", "80% charging"},
      {"hot", known, kBatteryDetected | kPausedHot, std::nullopt, "80% charging paused (hot)"},
      {"idle with a charger report", known, kBatteryDetected, std::nullopt, "80% not charging"},
      {"idle, level unknown, no report", unknown, kBatteryDetected, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(half_summary(c.half, c.state, c.speed), c.summary);
  }
  // half_summary_basic takes no state byte: with the first flag clear only the level shows, with
  // it set the speed or plain "charging" follows, and a missing level reads "unknown".
  EXPECT_EQ(half_summary_basic({80, false, false}, "fast"), "80%");
  EXPECT_EQ(half_summary_basic({80, true, false}, "fast"), "80% fast charging");
  EXPECT_EQ(half_summary_basic({80, true, false}, std::nullopt), "80% charging");
  EXPECT_EQ(half_summary_basic({std::nullopt, true, false}, "slow"), "unknown slow charging");
}

TEST(ReportFormat, BatteryCells) {
  // Every case starts from this reading: 3904 mV prints as "3.90 V", 2549 as "25.5 °C", 125 min to
  // empty as "2 h 05 min" and 59 min to full as "59 min".
  hid_proto::HalfCharge full_reading;
  full_reading.voltage_mv = 3904;
  full_reading.current_ma = 254;
  full_reading.temp_cdeg = 2549;
  full_reading.tte_min = 125;
  full_reading.ttf_min = 59;
  full_reading.charger_flags = kBatteryDetected | kConstantCurrent;
  full_reading.chg_error = 0;
  full_reading.chg_sensor = 0;
  // 5012 prints as "5.01 V" only while the flag is set, as the "VBUS not valid" case shows; the
  // last reading is shown either way.
  const ChargerReadings charger{5012, true, 4200};
  struct Case {
    const char* name;
    std::function<void(hid_proto::HalfCharge&, std::optional<ChargerReadings>&)> change;
    bool to_full;
    BatteryCells cells;
  };
  auto none = [](auto&, auto&) {};
  const Case cases[] = {
      {"all present, time to full", none, true,
       {"3.90 V", "+254 mA", "25.5 °C", "5.01 V", "4.20 V", "59 min", "constant current", "none"}},
      {"time to empty, hours", none, false,
       {"3.90 V", "+254 mA", "25.5 °C", "5.01 V", "4.20 V", "2 h 05 min", "constant current", "none"}},
      {"nothing present",
       [](auto& b, auto& c) {
         // A default reading with no charger readings leaves all eight cells "n/a".
         b = hid_proto::HalfCharge{};
         c.reset();
       },
       false, {"n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"}},
      {"discharging, under a minute, VBUS not valid",
       [](auto& b, auto& c) {
         // Current always carries a sign ("-5 mA" here, "+0 mA" below), negative temperatures keep
         // theirs, and zero minutes to empty reads "under a minute".
         b.current_ma = -5;
         b.temp_cdeg = -150;
         b.tte_min = 0;
         b.charger_flags = kBatteryDetected;
         c->vbus_valid = false;
       },
       false, {"3.90 V", "-5 mA", "-1.5 °C", "n/a", "4.20 V", "under a minute", "charger idle", "none"}},
      {"complete: no time to full",
       [](auto& b, auto&) { b.charger_flags = kBatteryDetected | kChargeComplete; }, true,
       {"3.90 V", "+254 mA", "25.5 °C", "5.01 V", "4.20 V", "n/a", "charge complete", "none"}},
      {"zero current", [](auto& b, auto&) { b.current_ma = 0; }, true,
       {"3.90 V", "+0 mA", "25.5 °C", "5.01 V", "4.20 V", "59 min", "constant current", "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies keep one case's changes out of the next.
    auto b = full_reading;
    std::optional<ChargerReadings> ch = charger;
    c.change(b, ch);
    EXPECT_EQ(battery_cells(b, ch, c.to_full), c.cells);
  }
}

// Only the charger-state and fault cells, indices 6 and 7, are checked, with no charger readings.
// Known error bits are named and joined by commas, and an error with no known bit prints as hex. A
// nonzero sensor byte adds its names in parentheses, and a zero error with a nonzero sensor prints
// "0x00" before them. An absent error reads "n/a".
TEST(ReportFormat, ChargerAndFaultCells) {
  struct Case {
    uint8_t state;
    std::optional<uint8_t> error, sensor;
    const char* charger;
    const char* fault;
  };
  const Case cases[] = {
      {0, 0, 0, "no battery detected", "none"},
      {0x01 | 0x02 | 0x04, 0x05, 0, "charge complete", "NTC sensor error, VBAT low"},
      {0x01 | 0x04, 0x80, 0, "trickle charging", "0x80"},
      {0x01 | 0x10, 0x00, 0x09, "constant voltage", "0x00 (NTC cold, NTC hot)"},
      {0x01 | 0x20, 0x7F, 0x80, "recharging",
       "NTC sensor error, VBAT sensor error, VBAT low, trickle voltage, measurement timeout, charge timeout, "
       "trickle timeout (VBAT low)"},
      {0x01 | 0x40, 0x20, 0x30, "paused (die temperature)", "charge timeout (Vterm, recharge)"},
      {0x01, std::nullopt, std::nullopt, "charger idle", "n/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charger);
    hid_proto::HalfCharge b;
    b.charger_flags = c.state;
    b.chg_error = c.error;
    b.chg_sensor = c.sensor;
    const auto cells = battery_cells(b, std::nullopt, false);
    EXPECT_EQ(cells[6], c.charger);
    EXPECT_EQ(cells[7], c.fault);
  }
}

}  // namespace
}  // namespace dorn::update::report
