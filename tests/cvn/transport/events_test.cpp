/*
 * Pins three pieces of transport behaviour: the key tables of four keyboard profiles,
 * session_event_from_message turning decoded HID reports into connection events, and build_sample
 * merging a battery telemetry answer and a charge answer into one Sample. Reports are written as
 * short byte lists and padded to 32 bytes before hp::decode_message sees them. The expected values
 * fix which byte positions feed which fields.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "cvn/transport/battery_sample.h"
#include "cvn/transport/session_events.h"
#include "dorn/hid_proto/codec.h"

namespace cvn::transport {
namespace {

namespace hp = dorn::hid_proto;
using Bytes = std::vector<uint8_t>;

// Takes the bytes by value so it can zero-pad any short test report to the 32 bytes the decoder
// reads.
hp::HidMessage decode(Bytes b) {
  b.resize(32, 0);
  auto d = hp::decode_message(b);
  EXPECT_TRUE(d.message);
  return *d.message;
}

// Besides the key counts, sampled indexes fix each key's row and column, so reordering a profile's
// table breaks these cases.
TEST(KeyLists, SizesAndKnownPositions) {
  EXPECT_EQ(skelmir_qv_profile().keys.size(), 76u);
  EXPECT_EQ(fennic_qv_profile().keys.size(), 47u);
  EXPECT_EQ(quarrender_profile().keys.size(), 72u);
  EXPECT_EQ(pellion_profile().keys.size(), 52u);
  struct Case {
    const KeyboardProfile& profile;
    uint16_t index;
    uint8_t row, col;
  };
  const Case cases[] = {
      {skelmir_qv_profile(), 31, 4, 4},  {skelmir_qv_profile(), 32, 5, 5},  {skelmir_qv_profile(), 37, 1, 5},
      {skelmir_qv_profile(), 52, 8, 2},  {skelmir_qv_profile(), 73, 12, 5}, {skelmir_qv_profile(), 75, 10, 5},
      {fennic_qv_profile(), 6, 4, 0},    {fennic_qv_profile(), 39, 7, 3},   {fennic_qv_profile(), 46, 3, 4},
      {quarrender_profile(), 32, 5, 3},  {quarrender_profile(), 33, 5, 0},  {quarrender_profile(), 71, 11, 6},
      {pellion_profile(), 0, 0, 1},      {pellion_profile(), 23, 4, 4},     {pellion_profile(), 44, 10, 2},
      {pellion_profile(), 45, 9, 1},     {pellion_profile(), 51, 11, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.profile.slug, c.index));
    EXPECT_EQ(c.profile.keys[c.index].row, c.row);
    EXPECT_EQ(c.profile.keys[c.index].col, c.col);
  }
  EXPECT_EQ(pellion_profile().keys[24].kind, 1u);
  EXPECT_EQ(pellion_profile().keys[50].angle, -30.0f);
  // Addresses are compared, so each profile function must hand back the same object on every call;
  // a missing model falls back to the Pellion profile.
  EXPECT_EQ(&profile_for_model(dorn::core::KeyboardModel::WirelessPellion), &pellion_profile());
  EXPECT_EQ(&profile_for_model(std::nullopt), &pellion_profile());
}

// The key list is passed per case: with an empty list, key reports yield no event while a layer
// change still does.
TEST(SessionEvents, FromMessages) {
  const auto keys = pellion_profile().keys;
  struct Case {
    std::string name;
    Bytes report;
    std::span<const KeyShape> keys;
    std::optional<ConnectionEvent> expected;
  };
  // The three radio reports differ only in byte 2; the expected events tie its value to which
  // halves' radio info is present.
  Bytes radio_right{18, 1, 0x0C, 2, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes radio_both = radio_right;
  radio_both[2] = 0x05;
  Bytes radio_none = radio_right;
  radio_none[2] = 0x00;
  // Byte 2 is the body length and the body starts at byte 3, so a length of 29 reaches byte 31 and
  // 28 stops at byte 30. That is why the "outside body" case ignores byte 31.
  auto telemetry = [](uint8_t len, std::initializer_list<std::pair<size_t, uint8_t>> set) {
    Bytes b(32, 0);
    b[0] = 13;
    b[1] = 1;
    b[2] = len;
    b[3] = 0xFF;  // both levels none unless set
    b[6] = 0xFF;
    b[29] = 7;  // TRRS none unless set
    for (auto [at, v] : set) b[at] = v;
    return b;
  };
  const std::array<uint8_t, 8> tag{9, 10, 11, 12, 13, 14, 15, 16};
  const std::array<uint8_t, 8> hash{1, 2, 3, 4, 5, 6, 7, 8};
  // A std::nullopt expectation means the report decodes but maps to no connection event.
  const Case cases[] = {
      {"key 4/4 on a Pellion", {6, 4, 4}, keys, event::Key{23, true}},
      {"key 4/5 not on a Pellion", {6, 5, 4}, keys, std::nullopt},
      {"release of the same key", {7, 4, 4}, keys, event::Key{23, false}},
      {"empty key list", {6, 4, 4}, {}, std::nullopt},
      {"layer with empty key list", {5, 2}, {}, event::LayerChanged{2}},
      {"layout", {0, 'a', '/', 'b', 0xFE}, keys, Handshake{"a", "b", std::nullopt}},
      {"protocol version", {0xFD, 9}, keys, event::ProtocolVersion{9}},
      {"toggle", {9}, keys, event::SmartLayerToggle{}},
      {"trigger", {10}, keys, event::SmartLayerTrigger{}},
      {"pairing failed", {3}, keys, event::PairingFailed{}},
      {"pairing code", {1, 1, 2, 3, 4, 5, 6}, keys, std::nullopt},
      {"charge telemetry", {14, 1, 28}, keys, std::nullopt},
      {"record piece", {20, 0, 1}, keys, std::nullopt},
      {"value 21", {21, 0}, keys, std::nullopt},
      {"value FF", {0xFF, 0xFF}, keys, std::nullopt},
      {"radio right only", radio_right, keys, event::RadioInfo{std::nullopt, RightRadio{true, tag}}},
      {"radio both unconfirmed", radio_both, keys,
       event::RadioInfo{LeftRadio{false, "2.1.0", hash}, RightRadio{false, tag}}},
      {"radio none", radio_none, keys, event::RadioInfo{}},
      {"telemetry stability 0", telemetry(29, {{31, 0}}), keys, event::Telemetry{}},
      {"telemetry stability 3", telemetry(29, {{31, 3}}), keys, event::Telemetry{}},
      {"telemetry stability 1", telemetry(29, {{31, 1}}), keys, event::Telemetry{std::nullopt, Battery{.charge_unstable = true}}},
      {"telemetry stability 2", telemetry(29, {{31, 2}}), keys, event::Telemetry{std::nullopt, Battery{.charge_unstable = true}}},
      {"telemetry stability outside body", telemetry(28, {{31, 1}}), keys, event::Telemetry{}},
      {"telemetry charging flag", telemetry(2, {{3, 40}, {4, 0x80}}), keys,
       event::Telemetry{std::nullopt, Battery{.left = 40, .left_charging = false}}},
      {"telemetry flags invalid", telemetry(2, {{4, 0x7F}}), keys, event::Telemetry{}},
      {"telemetry level 101", telemetry(1, {{3, 101}}), keys, event::Telemetry{}},
      {"telemetry right and trrs", telemetry(29, {{6, 100}, {7, 0x81}, {29, 1}}), keys,
       event::Telemetry{true, Battery{.right = 100, .right_charging = true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_event_from_message(decode(c.report), c.keys), c.expected);
  }
  // LinkClosed is a message, not a report, and becomes a DeviceLost close with no detail.
  EXPECT_EQ(session_event_from_message(hp::LinkClosed{}, keys),
            (ConnectionEvent{event::Closed{CloseReason{CloseReason::Kind::DeviceLost, std::nullopt}}}));
}

// Battery samples from the two answers.
struct SampleCase {
  // Either answer may be missing (std::nullopt); check holds the case's own expectations.
  std::string name;
  std::optional<Bytes> telemetry;
  std::optional<Bytes> charge;
  std::function<void(const Sample&)> check;
};

// Unlike the lambda above, it leaves every body byte zero unless the set list overwrites it.
Bytes telemetry_report(uint8_t len, std::initializer_list<std::pair<size_t, uint8_t>> set) {
  Bytes b(32, 0);
  b[0] = 13;
  b[1] = 1;
  b[2] = len;
  for (auto [at, v] : set) b[at] = v;
  return b;
}
// Left half record at report bytes 3..16, right at 17..30.
Bytes charge_report(std::initializer_list<std::pair<size_t, uint8_t>> set) {
  // Byte 2 is 28, so the body spans bytes 3..30. Cases overwrite single bytes to reach fallbacks
  // and sentinels.
  Bytes b{14, 1, 28, 1, 0x10, 0x0E, 0x9C, 0xFF, 0xC4, 0x09, 0x3C, 0, 0xFF, 0xFF, 0x41, 5, 0xFF,
          2, 0x20, 0x0E, 0, 0, 0, 0, 0xFE, 0xFF, 0x10, 0, 0x01, 0xFF, 0};
  b.resize(32, 0);
  for (auto [at, v] : set) b[at] = v;
  return b;
}

TEST(BatterySample, FromBothAnswers) {
  // Bytes 14..15 (0xF4, 0x01) and 16..17 (0x2C, 0x01) read little-endian give 500 and 300, and
  // byte 18 gives charger state 4.
  const Bytes full_telemetry = telemetry_report(29, {{3, 55}, {4, 0x83}, {5, 1}, {6, 60}, {7, 0x80}, {8, 2},
                                                     {14, 0xF4}, {15, 0x01}, {16, 0x2C}, {17, 0x01}, {18, 4}});
  const std::vector<SampleCase> cases{
      {"both answers", full_telemetry, charge_report({}),
       [](const Sample& s) {
         // Level 55, the charging flags and link source 1 come from the telemetry report; the
         // other values come from the left charge record.
         EXPECT_EQ(s.left, (HalfSample{55, 3600, -100, 2500, 60, std::nullopt, 0x41, 5, 0, true, true,
                                       hp::LinkSource{1}}));
         EXPECT_EQ(s.right.soc, 60);
         EXPECT_EQ(s.right.voltage_mv, 3616);
         EXPECT_EQ(s.right.current_ma, 0);
         EXPECT_EQ(s.right.tte_min, std::nullopt);
         EXPECT_EQ(s.right.ttf_min, 16);
         EXPECT_EQ(s.right.chg_status, 1);
         EXPECT_EQ(s.right.chg_error, std::nullopt);  // 0xFF: error and sensor both none
         EXPECT_EQ(s.right.chg_sensor, std::nullopt);
         EXPECT_EQ(s.right.charging, false);
         EXPECT_EQ(s.right.source, hp::LinkSource{2});
         // "state 4" comes from charge_state_text, since 4 has no name of its own.
         EXPECT_EQ(s.usb, (ChargePolicy{"state 4", 500, 300}));
         EXPECT_TRUE(s.errors.empty());
       }},
      {"telemetry body ends before the charger state", telemetry_report(15, {{14, 0xF4}, {15, 0x01}, {16, 0x2C}, {17, 1}}),
       std::nullopt, [](const Sample& s) { EXPECT_EQ(s.usb, (ChargePolicy{std::nullopt, 500, 300})); }},
      {"telemetry body ends before the currents", telemetry_report(11, {{14, 0xF4}}), std::nullopt,
       [](const Sample& s) { EXPECT_EQ(s.usb, std::nullopt); }},
      {"invalid charge link falls back to telemetry link", telemetry_report(3, {{5, 1}}), charge_report({{3, 0x80}}),
       [](const Sample& s) { EXPECT_EQ(s.left.source, hp::LinkSource{1}); }},
      {"both links invalid", telemetry_report(3, {{5, 9}}), charge_report({{3, 0x80}}),
       [](const Sample& s) { EXPECT_EQ(s.left.source, std::nullopt); }},
      {"level 100 and 101", telemetry_report(4, {{3, 100}, {6, 101}}), std::nullopt,
       [](const Sample& s) {
         // A level of 100 is kept and 101 is dropped, so 100 is the top of the valid range.
         EXPECT_EQ(s.left.soc, 100);
         EXPECT_EQ(s.right.soc, std::nullopt);
       }},
      {"flags 0x82 and 0x7F", telemetry_report(5, {{4, 0x82}, {7, 0x7F}}), std::nullopt,
       [](const Sample& s) {
         EXPECT_EQ(s.left.charging, false);
         EXPECT_EQ(s.left.vbus, true);
         EXPECT_EQ(s.right.charging, std::nullopt);
         EXPECT_EQ(s.right.vbus, std::nullopt);
       }},
      {"charge sentinels", std::nullopt, charge_report({{4, 0}, {5, 0}, {6, 0}, {7, 0x80}, {10, 0xFE}, {11, 0xFF}}),
       [](const Sample& s) {
         // The zeroed and sentinel bytes are read as absent, not as zero values.
         EXPECT_EQ(s.left.voltage_mv, std::nullopt);
         EXPECT_EQ(s.left.current_ma, std::nullopt);
         EXPECT_EQ(s.left.tte_min, std::nullopt);
         EXPECT_EQ(s.usb, std::nullopt);
         EXPECT_EQ(s.left.soc, std::nullopt);
         // With no telemetry answer, the link source comes from the charge record alone.
         EXPECT_EQ(s.left.source, hp::LinkSource{1});
       }},
      {"no charge answer", telemetry_report(6, {{3, 30}, {4, 0x81}, {5, 3}}), std::nullopt,
       [](const Sample& s) {
         // Every field not named here stays unset.
         EXPECT_EQ(s.left, (HalfSample{.soc = 30, .charging = true, .vbus = false, .source = hp::LinkSource{3}}));
       }},
      {"neither answer", std::nullopt, std::nullopt,
       [](const Sample& s) {
         EXPECT_EQ(s.left, HalfSample{});
         EXPECT_EQ(s.right, HalfSample{});
         EXPECT_EQ(s.usb, std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<hp::BatteryTelemetry> t;
    std::optional<hp::ChargeTelemetry> ch;
    // std::get throws when a report decodes as some other message, so each byte list must decode
    // to the expected kind.
    if (c.telemetry) t = std::get<hp::BatteryTelemetry>(decode(*c.telemetry));
    if (c.charge) ch = std::get<hp::ChargeTelemetry>(decode(*c.charge));
    // Every case expects the first argument back as s.t and no combined level.
    const Sample s = build_sample(7, t, ch, {});
    EXPECT_EQ(s.t, 7u);
    EXPECT_EQ(s.combinedSoc, std::nullopt);
    c.check(s);
  }
  // Known codes get names; any other code is written as "state N".
  EXPECT_EQ(charge_state_text(0), "battery");
  EXPECT_EQ(charge_state_text(3), "full");
  EXPECT_EQ(charge_state_text(127), "state 127");
}

}  // namespace
}  // namespace cvn::transport
