// The device and diagnostic report: its device lines, findings and freeze summary from chosen inputs,
// and whole reports read from the keyboard model over a link and a virtual clock.
#include "dorn/update/report/device_report.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "records.h"
#include "sim/keyboard.h"
#include "sim/keyboard_link.h"
#include "sim/virtual_clock.h"

namespace dorn::update::report {
namespace {

namespace hp = hid_proto;
using namespace std::chrono_literals;
using report_test::Bytes;
using Kind = core::RecordReadError::Kind;

// Positional fields: name, serial, layout, revision, protocol version. In the report header the
// serial appears as "USB serial wp-1" and version 6 as "0x06".
const ReportKeyboard kKeyboard{"Wireless Pellion", "wp-1", "wpel", "rev-e", 6};

// A freeze record's 36-byte header (and `size` bytes in all), little-endian.
Bytes freeze_header(uint8_t kind, uint32_t uptime_ms, uint8_t stalled, uint8_t flags, uint8_t count,
                    uint32_t code = 0, size_t size = 36, std::string_view magic = "NFRZ") {
  // Starts from `size` zero bytes. Every write stops at `size`, so small sizes give cut-off
  // headers for the length checks.
  Bytes b(size, 0);
  // The magic fills bytes 0 to 3; bytes 4 to 7 stay zero.
  for (size_t i = 0; i < 4 && i < size; ++i) b[i] = static_cast<uint8_t>(magic[i]);
  // Writes v least significant byte first, dropping any byte that would fall past the end.
  const auto put32 = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4 && at + i < size; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The four one-byte fields at offsets 8 to 11 are written only when the buffer reaches offset
  // 11.
  if (size > 11) {
    b[8] = kind;
    b[9] = stalled;
    b[10] = flags;
    b[11] = count;
  }
  // Uptime is at offset 12 and the code at offset 16, each four bytes.
  put32(12, uptime_ms);
  put32(16, code);
  return b;
}

// A 35-byte record and a wrong magic both give no summary, while a 200-byte record is read by its
// header alone. Uptime is cut to whole seconds and split into h, min and s with no days. For
// example, 90061000 ms is 90061 s, which is 25 h 1 min 1 s; 3599999 ms gives 59 min 59 s; 999 ms
// gives 0 s. Zero stalled, flags and count leave their parts out.
TEST(FreezeSummary, Header) {
  struct Case {
    Bytes record;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {freeze_header(1, 59000, 0x8, 0x1, 3),
       "freeze at uptime 59 s · stalled main loop · flags unread · 3 freezes since"},
      {freeze_header(1, 59000, 0x8, 0x1, 3, 0, 35), std::nullopt},
      {freeze_header(1, 59000, 0x8, 0x1, 3, 0, 36, "NFRX"), std::nullopt},
      {freeze_header(1, 59000, 0, 0, 1, 0, 200), "freeze at uptime 59 s"},
      {freeze_header(2, 60000, 0x3, 0x6, 2, 4097), "fatal error 4097 at uptime 1 min 0 s · stalled system workqueue, "
                                                   "hid_wq · flags restored from flash · 2 freezes since"},
      {freeze_header(7, 3599999, 0x4, 0x2, 0), "record kind 7 at uptime 59 min 59 s · stalled slow_wq"},
      {freeze_header(0, 3600000, 0, 0, 0), "record kind 0 at uptime 1 h 0 min 0 s"},
      {freeze_header(1, 90061000, 0, 0, 0), "freeze at uptime 25 h 1 min 1 s"},
      {freeze_header(1, 999, 0, 0, 0), "freeze at uptime 0 s"},
      {Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Prints the record as hex so a failing case can be told apart.
    SCOPED_TRACE(fmt::format("{:02x}", fmt::join(c.record, "")));
    EXPECT_EQ(freeze_summary(c.record), c.summary);
  }
}

// A probe with every field unknown and no battery readings.
BoardProbe bare_probe() {
  // Only the two battery levels are set. Line zero shows them as "left 80%" and "right 75%".
  BoardProbe p;
  p.halves[0] = {.level = 80, .charging = false, .charger_report = false};
  p.halves[1] = {.level = 75, .charging = false, .charger_report = false};
  return p;
}

// The probe line with `label` (two spaces in), or "" when there is none.
std::string line_of(const std::vector<std::string>& lines, std::string_view label) {
  // Starts at 1 because line zero is the keyboard line, not a labelled probe line. Matching on a
  // prefix finds the first of several slot lines.
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].starts_with(fmt::format("  {}", label))) return lines[i];
  return "";
}

// Each case changes a bare probe and expects the line with that label, or "" when none is written.
// As the cases show, an unplugged cable adds the radio link state when it is known. A cable value
// of 1 gives "cable plugged" alone. With cable 2, only a radio that is not linked writes a line.
TEST(DeviceLines, HalvesUsbAndRadio) {
  struct Case {
    std::function<void(BoardProbe&)> change;
    std::string label;
    std::string line;
  };
  // Returns a change that sets RadioInfo with the given halves.
  const auto radio = [](std::optional<hp::RadioLeft> l, std::optional<hp::RadioRight> r) {
    return [=](BoardProbe& p) { p.radio = hp::RadioInfo{l, r}; };
  };
  // The eight hash bytes print as 16 hex digits. Build 0 leaves the version as "3.0.12", while
  // build 77 later prints as "+77".
  const hp::RadioLeft left{.major = 3, .minor = 0, .revision = 12, .build = 0, .hash = {1, 2, 3, 4, 5, 6, 7, 0xff},
                           .confirmed = false};
  const hp::RadioRight right{.tag = {0xab, 0, 0, 0, 0, 0, 0, 0x10}, .confirmed = true};
  const Case cases[] = {
      {[](auto& p) { p.cable = 0, p.radio_link = 0; }, "halves", "  halves   · cable unplugged, radio linked"},
      {[](auto& p) { p.cable = 0, p.radio_link = 2; }, "halves", "  halves   · cable unplugged, radio key mismatch"},
      {[](auto& p) { p.cable = 0; }, "halves", "  halves   · cable unplugged"},
      {[](auto& p) { p.cable = 2, p.radio_link = 1; }, "halves", "  halves   · radio not linked"},
      {[](auto& p) { p.cable = 2, p.radio_link = 3; }, "halves", ""},
      {[](auto&) {}, "halves", ""},
      {[](auto& p) { p.cable = 1, p.radio_link = 2; }, "halves", "  halves   · cable plugged"},
      {[](auto& p) { p.usb_power = 1; }, "usb", "  usb      · charging power lowered"},
      {[](auto& p) { p.usb_power = 2; }, "usb", "  usb      · at lowest charging power"},
      {[](auto& p) { p.usb_power = 3; }, "usb", ""},
      {[](auto& p) { p.bluetooth = "on, slot 2"; }, "bluetooth", "  bluetooth · on, slot 2"},
      {[](auto&) {}, "radio", ""},
      {radio(std::nullopt, std::nullopt), "radio", "  radio    · unknown"},
      {radio(left, std::nullopt), "radio", "  radio    · left 3.0.12 · 01020304050607ff · not confirmed · right unknown"},
      {radio(std::nullopt, right), "radio", "  radio    · left unknown · right ab00000000000010 · confirmed"},
      {radio(hp::RadioLeft{.major = 1, .minor = 2, .revision = 3, .build = 77, .hash = {}, .confirmed = true},
             hp::RadioRight{}),
       "radio", "  radio    · left 1.2.3+77 · 0000000000000000 · confirmed · right 0000000000000000 · not confirmed"},
      {[](auto& p) { p.host_slots = {{0, std::nullopt, true, true}}; }, "slot", "  slot 1: unknown"},
      {[](auto& p) { p.host_slots = {{1, "Desk PC", true, true}}; }, "slot", "  slot 2: Desk PC  paired, connected"},
      {[](auto& p) { p.host_slots = {{2, "Tab", true, false}}; }, "slot", "  slot 3: Tab  paired"},
      {[](auto& p) { p.host_slots = {{3, "Tab", false, true}}; }, "slot", "  slot 4: Tab  connected"},
      {[](auto& p) { p.host_slots = {{4, "", false, false}}; }, "slot", "  slot 5:   free"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new bare probe so earlier changes do not carry over.
    BoardProbe p = bare_probe();
    c.change(p);
    const auto lines = device_lines(kKeyboard, p);
    // On failure, prints every line the probe produced.
    SCOPED_TRACE(fmt::format("{}", fmt::join(lines, "\n")));
    EXPECT_EQ(line_of(lines, c.label), c.line);
  }
}

// The cases show that one feature's bytes can change how the other is read. The trackball's {1, 2,
// 0, 0} reads unknown next to a trackpad of {1, 1, 1, 0}, but disconnected next to {1, 1, 0, 1}. A
// first byte of 0 means not supported.
TEST(DeviceLines, Features) {
  using F = PointingFeature;
  struct Case {
    F ball, pad;
    std::string value;
  };
  const Case cases[] = {
      {{2, 1, 1, 1}, {1, 1, 1, 1}, "Trackball (unknown), Trackpad (unknown)"},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, "Trackball (not supported), Trackpad (not supported)"},
      {{1, 1, 1, 0}, {1, 1, 0, 0}, "Trackball (connected, left and right), Trackpad (connected, left)"},
      {{1, 0, 1, 0}, {1, 1, 1, 0}, "Trackball (connected, right), Trackpad (connected, left and right)"},
      // Left unknown: a left byte of 1 counts for nothing.
      {{1, 2, 0, 0}, {1, 1, 1, 0}, "Trackball (unknown), Trackpad (connected, right)"},
      {{1, 2, 0, 0}, {1, 1, 0, 1}, "Trackball (disconnected), Trackpad (connected)"},
      {{1, 0, 0, 1}, {1, 0, 0, 1}, "Trackball (connected), Trackpad (connected)"},
      {{1, 0, 0, 0}, {1, 0, 0, 0}, "Trackball (disconnected), Trackpad (disconnected)"},
      {{1, 2, 0, 2}, {1, 0, 0, 1}, "Trackball (unknown), Trackpad (unknown)"},
      {{1, 0, 2, 0}, {1, 0, 0, 0}, "Trackball (unknown), Trackpad (unknown)"},
      {{1, 0, 2, 0}, {1, 0, 0, 1}, "Trackball (disconnected), Trackpad (connected)"},
  };
  for (const auto& c : cases) {
    BoardProbe p = bare_probe();
    p.pointing = {c.ball, c.pad};
    EXPECT_EQ(line_of(device_lines(kKeyboard, p), "features"), "  features · " + c.value) << c.value;
  }
}

// A charging half with no current, or with 0 mA, shows plain "charging". From 1 to 1499 mA it
// shows "slow charging", and from 1500 mA "fast charging". A usb_power of 1 or 2 adds the port
// warning. A reset level prints "unknown".
TEST(DeviceLines, LineZero) {
  struct Case {
    std::function<void(BoardProbe&)> change;
    std::optional<std::string> serial;
    std::string line;
  };
  // Builds battery readings whose only set fields are the charger flags. Those alone turn the
  // levels into "full" and "topping up".
  const auto charger = [](uint8_t left, uint8_t right) {
    return [=](BoardProbe& p) {
      p.battery = std::array<hp::HalfCharge, 2>{};
      (*p.battery)[0].charger_flags = left;
      (*p.battery)[1].charger_flags = right;
    };
  };
  const Case cases[] = {
      {[](auto&) {}, "wp-1", "Wireless Pellion · wp-1 · left 80% · right 75%"},
      {[](auto&) {}, "", "Wireless Pellion · left 80% · right 75%"},
      {[](auto&) {}, std::nullopt, "Wireless Pellion · left 80% · right 75%"},
      {[](auto& p) { p.halves[0].charging = true; }, std::nullopt,
       "Wireless Pellion · left 80% charging · right 75%"},
      {[](auto& p) { p.halves[0].charging = true, p.charge_current_ma = 0; }, std::nullopt,
       "Wireless Pellion · left 80% charging · right 75%"},
      {[](auto& p) { p.halves[0].charging = true, p.charge_current_ma = 1; }, std::nullopt,
       "Wireless Pellion · left 80% slow charging · right 75%"},
      {[](auto& p) { p.halves[1].charging = true, p.charge_current_ma = 1499; }, std::nullopt,
       "Wireless Pellion · left 80% · right 75% slow charging"},
      {[](auto& p) { p.halves[1].charging = true, p.charge_current_ma = 1500; }, std::nullopt,
       "Wireless Pellion · left 80% · right 75% fast charging"},
      {[](auto& p) { p.usb_power = 1; }, std::nullopt,
       "Wireless Pellion · left 80% · right 75% · charging unstable on this USB port, try another port"},
      {[](auto& p) { p.usb_power = 2, p.halves[0].level.reset(); }, std::nullopt,
       "Wireless Pellion · left unknown · right 75% · charging unstable on this USB port, try another port"},
      {charger(kBatteryDetected | kChargeComplete, kBatteryDetected | kConstantVoltage), std::nullopt,
       "Wireless Pellion · left 80% full · right 75% topping up"},
  };
  for (const auto& c : cases) {
    BoardProbe p = bare_probe();
    c.change(p);
    // A copy, so each case can set its own serial. Both "" and nullopt leave the serial out.
    ReportKeyboard keyboard = kKeyboard;
    keyboard.serial = c.serial;
    EXPECT_EQ(device_lines(keyboard, p).front(), c.line);
  }
}

TEST(DeviceLines, ProbeFailedGivesLineZeroAlone) {
  // With no probe there is only line zero, which has the serial and no battery levels.
  EXPECT_EQ(device_lines(kKeyboard, std::nullopt), std::vector<std::string>{"Wireless Pellion · wp-1"});
}

// Left current +1200 mA, right current absent: the current column is 8 wide, so its cells are
// followed by spaces up to 10 characters.
TEST(DeviceLines, BatteryTableColumns) {
  BoardProbe p = bare_probe();
  // 4100 mV prints as "4.10 V", -50 centidegrees as "-0.5 °C", and 61 min to full as "1 h 01 min"
  // with minutes padded to two digits. Line zero calls this half charging because of its
  // constant-current flag, although halves[0].charging is false.
  hp::HalfCharge left{.voltage_mv = 4100, .current_ma = 1200, .temp_cdeg = -50, .tte_min = 59, .ttf_min = 61,
                      .charger_flags = kBatteryDetected | kConstantCurrent, .chg_error = 0, .chg_sensor = 0};
  // A missing current or fault prints as "n/a". 2000 centidegrees prints as "20.0 °C".
  hp::HalfCharge right{.voltage_mv = 3700, .current_ma = std::nullopt, .temp_cdeg = 2000, .tte_min = 0,
                       .ttf_min = 5, .charger_flags = kBatteryDetected, .chg_error = std::nullopt};
  p.battery = std::array{left, right};
  // Only the left half has charger readings. Its VSYS of 4200 mV shows as "4.20 V", but its VBUS
  // prints "n/a" because vbus_valid is false, despite 5000 mV.
  p.chargers[0] = ChargerReadings{.vbus_mv = 5000, .vbus_valid = false, .vsys_mv = 4200};
  const auto lines = device_lines(kKeyboard, p);
  // Five lines: line zero, features, the table header and two rows. There is no halves, radio or
  // slot line, because those probe fields stay unknown.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "  features · Trackball (unknown), Trackpad (unknown)");
  EXPECT_EQ(lines[2], "         cell    current   temp     VBUS  VSYS    full in     charger           fault");
  EXPECT_EQ(lines[3], "  left   4.10 V  +1200 mA  -0.5 °C  n/a   4.20 V  1 h 01 min  constant current  none");
  EXPECT_EQ(lines[4], "  right  3.70 V  n/a       20.0 °C  n/a   n/a     5 min       charger idle      n/a");
  EXPECT_EQ(lines[0], "Wireless Pellion · wp-1 · left 80% charging · right 75%");
}

// Records with nothing unusual in them.
Stm32Record quiet_stm32() {
  // Every timing sits at its threshold. The findings test shows 2000 ms passes quietly and 2001 ms
  // is reported.
  return Stm32Record{.status = 0x01, .transport = 2, .right_half = 1, .power_gate = 1, .last_frame_ms = 2000,
                     .longest_gap_ms = 2000};
}
LeftRecord quiet_left() {
  // The longest HID send and the stall times sit at their thresholds, and one more millisecond is
  // reported: 101 ms, 2001 ms for the first stall, 501 ms for the others.
  return LeftRecord{.status = 0x01, .esb_link = 1, .longest_hid_send_ms = 100, .last_stm32_byte_ms = 2000,
                    .stalls = {{{7, 2000}, {7, 500}, {7, 500}, {7, 500}}}};
}

// Skips the nine characters of "\nUnusual\n" and returns only the findings below that heading.
std::string unusual(const std::string& text) { return text.substr(text.find("\nUnusual\n") + 9); }

// Each case changes one record away from quiet and expects its findings. From 2000 ms up,
// durations print in seconds with one decimal; below that they print in ms. 0xFFFFFFFE ms is
// 4294967 s, which is 1193 h plus 167 s, printed as "1193 h 2 min" with seconds dropped. 0xFFFF as
// the stale age prints as "65 s or more", while 0xFFFE ms is 1 min 5 s.
TEST(Findings, EachAtItsThresholdAndAbove) {
  struct Case {
    std::function<void(Stm32Record&)> stm32;
    std::function<void(LeftRecord&)> left;
    std::string findings;  // of record 0 (or 2)
  };
  // Name which record a case changes. An empty std::function leaves its record quiet.
  const auto s = [](std::function<void(Stm32Record&)> f) { return f; };
  const auto l = [](std::function<void(LeftRecord&)> f) { return f; };
  const std::string S = "  STM32, this boot: ", L = "  left, this boot: ";
  const Case cases[] = {
      {{}, {}, "  nothing unusual\n"},
      {s([](auto& r) { r.reset_flags = 0x1F; }), {}, "  nothing unusual\n"},
      {s([](auto& r) { r.reset_flags = 0x60; }), {},
       S + "restarted by its watchdog: its main loop hung\n" + S + "restarted by its window watchdog\n"},
      {s([](auto& r) { r.uart_errors = {1, 0, 0, 2, 3}; }), {}, S + "UART errors: overrun 1, parity 2, RX queue full 3\n"},
      {s([](auto& r) { r.frames_dropped = 1, r.frames_bad_crc = 0; }), {}, S + "1 frames dropped (0 bad CRC)\n"},
      {s([](auto& r) { r.frames_bad_crc = 4; }), {}, S + "4 bad CRC\n"},
      {s([](auto& r) { r.frames_cut = 1; }), {}, S + "1 frames cut short (bytes lost)\n"},
      {s([](auto& r) { r.status = 0xFE; }), {}, S + "link to left nRF is down\n"},
      {s([](auto& r) { r.last_frame_ms = 0xFFFFFFFF, r.idle_step = 3; }), {},
       S + "never received a frame from the left nRF\n"},
      {s([](auto& r) { r.last_frame_ms = 2001; }), {}, S + "no frame from the left nRF for 2.0 s\n"},
      {s([](auto& r) { r.last_frame_ms = 2001, r.idle_step = 1; }), {}, "  nothing unusual\n"},
      {s([](auto& r) { r.longest_gap_ms = 2001; }), {}, S + "longest gap between left nRF frames: 2.0 s\n"},
      {s([](auto& r) { r.transport = 0; }), {}, S + "transport still pending (neither USB nor Bluetooth)\n"},
      {s([](auto& r) { r.power_gate = 2; }), {}, S + "power gate: critical battery\n"},
      {s([](auto& r) { r.right_half = 2; }), {}, S + "right half: version mismatch\n"},
      {s([](auto& r) { r.right_half = 0; }), {}, "  nothing unusual\n"},
      {{}, l([](auto& r) { r.reset_reason = 0x2; }), L + "restarted by its watchdog\n"},
      {{}, l([](auto& r) { r.reset_reason = 0x4; }), L + "restarted by its watchdog\n"},
      {{}, l([](auto& r) { r.reset_reason = 0x80; }), L + "restarted after a CPU lockup\n"},
      {{}, l([](auto& r) { r.reset_reason = 0x40; }),
       L + "software reset: a crash, an update, or a deliberate restart\n"},
      {{}, l([](auto& r) { r.reset_reason = 0x139; }), "  nothing unusual\n"},
      {{}, l([](auto& r) { r.stalls[0] = {0, 2001}; }), L + "main loop stalled 2.0 s\n"},
      {{}, l([](auto& r) { r.stalls[1] = {0, 501}; }), L + "HID queue stalled 501 ms\n"},
      {{}, l([](auto& r) { r.stalls[2] = {0, 501}; }), L + "system workqueue stalled 501 ms\n"},
      {{}, l([](auto& r) { r.stalls[3] = {1500, 501}; }),
       L + "UART RX stalled 501 ms, and is stalled now (1.5 s)\n"},
      {{}, l([](auto& r) { r.status = 0x21; }), L + "UART receiver is off (re-enable failed)\n"},
      {{}, l([](auto& r) { r.last_stm32_byte_ms = 2001; }), L + "no byte from the STM32 for 2.0 s\n"},
      {{}, l([](auto& r) { r.last_stm32_byte_ms = 0xFFFFFFFE; }), L + "no byte from the STM32 for 1193 h 2 min\n"},
      {{}, l([](auto& r) { r.last_stm32_byte_ms = 0xFFFFFFFF; }), "  nothing unusual\n"},
      {{}, l([](auto& r) { r.last_stm32_byte_ms = 5000, r.status = 0x03; }), "  nothing unusual\n"},
      {{}, l([](auto& r) { r.last_stm32_byte_ms = 5000, r.status = 0x00; }), "  nothing unusual\n"},
      {{}, l([](auto& r) { r.uart_frames_bad = 1, r.uart_ring_drops = 2, r.uart_rx_restarts = 9; }),
       L + "UART: bad frames 1, ring drops 2\n"},
      {{}, l([](auto& r) { r.uart_rx_errors = 1, r.uart_overruns = 2, r.uart_line_errors = 3; }),
       L + "UART: RX errors 1, overruns 2, line errors 3\n"},
      {{}, l([](auto& r) { r.kb_reports_dropped = 1; }), L + "1 keyboard reports dropped\n"},
      {{}, l([](auto& r) { r.ble_key_fails = 1; }), L + "1 Bluetooth key reports failed to send\n"},
      {{}, l([](auto& r) { r.battery_notify_fails = 1; }), L + "1 battery notifications failed\n"},
      {{}, l([](auto& r) { r.longest_hid_send_ms = 101; }), L + "a HID send took 101 ms\n"},
      {{}, l([](auto& r) { r.esb_link = 2; }), L + "right half radio link: mismatch\n"},
      {{}, l([](auto& r) { r.stale = true, r.stale_age_ms = 0xFFFF; }),
       L + "left nRF did not answer; data is from 65 s or more ago\n"},
      {{}, l([](auto& r) { r.stale = true, r.stale_age_ms = 0xFFFE; }),
       L + "left nRF did not answer; data is from 1 min 5 s ago\n"},
  };
  for (const auto& c : cases) {
    Stm32Record stm32 = quiet_stm32();
    LeftRecord left = quiet_left();
    if (c.stm32) c.stm32(stm32);
    if (c.left) c.left(left);
    // Index 0 is this boot and index 1 the previous boot. The changed record goes first and a
    // quiet one second.
    const std::string text = diagnostic_text("t", kKeyboard, {stm32, quiet_stm32()}, {left, quiet_left()});
    EXPECT_EQ(unusual(text), c.findings);
    // The same record a boot earlier: its own label, and no staleness line.
    LeftRecord previous = left;
    // Clears staleness, because only this boot's record is reported as stale.
    previous.stale = false;
    std::string earlier = c.findings;
    for (const auto& [now, before] : {std::pair{S, std::string("  STM32, previous boot: ")},
                                      std::pair{L, std::string("  left, previous boot: ")}})
      for (size_t at; (at = earlier.find(now)) != std::string::npos;) earlier.replace(at, now.size(), before);
    // A case whose only change was staleness has nothing left to report once staleness is cleared.
    if (left.stale) earlier = "  nothing unusual\n";
    EXPECT_EQ(unusual(diagnostic_text("t", kKeyboard, {quiet_stm32(), stm32}, {quiet_left(), previous})), earlier);
  }
}

TEST(Findings, AbsentAndFailedRecords) {
  // Only an absent left record for this boot is a finding. Absent STM32 records and a failed STM32
  // read add nothing.
  const std::string text =
      diagnostic_text("t", kKeyboard, {RecordAbsent{}, ReadFailed{"x"}}, {RecordAbsent{}, RecordAbsent{}});
  EXPECT_EQ(unusual(text), "  left, this boot: no record from the left nRF\n");
  // A failed left read for this boot adds no finding either.
  EXPECT_EQ(unusual(diagnostic_text("t", kKeyboard, {RecordAbsent{}, RecordAbsent{}}, {ReadFailed{"x"}, RecordAbsent{}})),
            "  nothing unusual\n");
}

// With no layout, the firmware line says "did not say" although revision "r" is set. An empty
// serial is left out just like a missing one. The protocol version prints as two-digit hex, so 10
// becomes "0x0a".
TEST(Findings, Header) {
  ReportKeyboard k{"Pel", std::nullopt, std::nullopt, "r", std::nullopt};
  const std::array<Stm32Read, 2> none{RecordAbsent{}, RecordAbsent{}};
  const std::array<LeftRead, 2> left{quiet_left(), quiet_left()};
  const auto head = [&](const ReportKeyboard& kb) {
    const std::string text = diagnostic_text("corvane 1.0", kb, none, left);
    // Cuts the text at the first section title, leaving only the header.
    return text.substr(0, text.find("\nKeyboard MCU"));
  };
  EXPECT_EQ(head(k), "corvane 1.0 diagnostics\nkeyboard: Pel\nfirmware: did not say\nVexa protocol: did not say\n");
  k.serial = "";
  k.layout_id = "L1";
  k.protocol_version = 10;
  EXPECT_EQ(head(k), "corvane 1.0 diagnostics\nkeyboard: Pel\nfirmware: layout L1, revision r\nVexa protocol: 0x0a\n");
  k.serial = "S9";
  EXPECT_EQ(head(k),
            "corvane 1.0 diagnostics\nkeyboard: Pel (USB serial S9)\nfirmware: layout L1, revision r\nVexa protocol: 0x0a\n");
}

// The page requests written, as "record/page/refresh".
std::string page_requests(const sim::KeyboardLink& link) {
  // Keeps only four-byte messages whose first byte is 17, the value PageLevelFailures leaves
  // unanswered to silence page reads. Each one prints as its record, page and refresh bytes.
  std::vector<std::string> out;
  for (const auto& s : link.sent())
    if (s.size() == 4 && s[0] == 17) out.push_back(fmt::format("{}/{}/{}", s[1], s[2], s[3]));
  return fmt::format("{}", fmt::join(out, " "));
}

// Whole reports read from the keyboard model.
class DeviceReports : public report_test::Records {
 protected:
  // link_ is built over kb_, which is declared before it, so the model exists first.
  DeviceReports() : link_(kb_) {}

  // Every message the read hands on is kept in passed_on_. The virtual clock lets the report's
  // waits pass without real time.
  DeviceReport read() {
    return read_device_report(link_, "corvane 1.2.3", "today", kKeyboard,
                              [this](hp::HidMessage m) { passed_on_.push_back(std::move(m)); }, clock_);
  }
  std::string page_requests() const { return report::page_requests(link_); }
  // Records 0 and 1 are the STM32's this boot and previous boot; records 2 and 3 are the left
  // half's.
  void all_records(const std::string& stm32_0, const std::string& stm32_1, const std::string& left_2,
                   const std::string& left_3) {
    kb_.set_health_record(0, record(stm32_0));
    kb_.set_health_record(1, record(stm32_1));
    kb_.set_health_record(2, record(left_2));
    kb_.set_health_record(3, record(left_3));
  }
  // The sections as the record decoders and section writers give them.
  std::string sections(const std::string& stm32_0, const std::string& stm32_1, const std::string& left_2,
                       const std::string& left_3) {
    std::string out;
    write_stm32_section(out, "Keyboard MCU (STM32), this boot", std::get<Stm32Record>(decode_stm32_record(record(stm32_0))));
    write_stm32_section(out, "Keyboard MCU (STM32), previous boot",
                        std::get<Stm32Record>(decode_stm32_record(record(stm32_1))));
    write_left_section(out, "Left half (nRF), this boot", std::get<LeftRecord>(decode_left_record(record(left_2))));
    write_left_section(out, "Left half (nRF), previous boot", std::get<LeftRecord>(decode_left_record(record(left_3))));
    return out;
  }

  sim::Keyboard kb_{sim::wireless_pellion()};
  sim::KeyboardLink link_;
  sim::VirtualClock clock_;
  std::vector<hp::HidMessage> passed_on_;
};

// The header that kKeyboard produces.
const std::string kHeader =
    "corvane 1.2.3 diagnostics\n"
    "keyboard: Wireless Pellion (USB serial wp-1)\n"
    "firmware: layout wpel, revision rev-e\n"
    "Vexa protocol: 0x06\n";

TEST_F(DeviceReports, AllRead) {
  all_records("stm32", "stm32_quiet", "left", "left_quiet");
  const Bytes freeze = freeze_header(1, 59000, 0x8, 0x1, 3, 0, 60);
  // Thirty bytes of 0x5A, which must come back unchanged as the event record.
  const Bytes events = report_test::Bytes(30, 0x5A);
  kb_.set_freeze_record(freeze);
  kb_.set_event_record(events);
  const DeviceReport report = read();
  EXPECT_EQ(report.title, "corvane 1.2.3");
  EXPECT_EQ(report.written, "today");
  const std::vector<std::string> lines{
      "Wireless Pellion · wp-1 · left 80% not charging · right 75% not charging",
      "  halves   · cable plugged",
      "  features · Trackball (unknown), Trackpad (unknown)",
      "  slot 1: unknown",
      "  slot 2: unknown",
      "  slot 3: unknown",
      "         cell    current  temp     VBUS  VSYS  empty in     charger       fault",
      "  left   3.90 V  -120 mA  25.0 °C  n/a   n/a   10 h 00 min  charger idle  n/a",
      "  right  3.90 V  +254 mA  25.0 °C  n/a   n/a   10 h 00 min  charger idle  n/a",
      "  radio    · left 2.1.0+12345 · a0a1a2a3a4a5a6a7 · confirmed · right b0b1b2b3b4b5b6b7 · not confirmed",
  };
  EXPECT_EQ(report.device_lines, lines);
  const std::string S = "  STM32, this boot: ", L = "  left, this boot: ";
  // The header, the four sections in record order, then the findings: STM32 findings first, then
  // the left half's.
  const std::string expected = kHeader + sections("stm32", "stm32_quiet", "left", "left_quiet") + "\nUnusual\n" + S +
                               "UART errors: overrun 1, framing 2, noise 3, parity 4, RX queue full 5\n" + S +
                               "9 frames dropped (4 bad CRC)\n" + S + "2 frames cut short (bytes lost)\n" + S +
                               "longest gap between left nRF frames: 1 min 1 s\n" + L + "restarted by its watchdog\n" +
                               L + "software reset: a crash, an update, or a deliberate restart\n" + L +
                               "main loop stalled 3.0 s\n" + L +
                               "system workqueue stalled 2.5 s, and is stalled now (1.5 s)\n" + L +
                               "UART: bad frames 1, RX errors 5, overruns 2, line errors 3, ring drops 4\n" + L +
                               "7 keyboard reports dropped\n" + L + "8 Bluetooth key reports failed to send\n" + L +
                               "9 battery notifications failed\n" + L + "a HID send took 250 ms\n";
  ASSERT_TRUE(report.diagnostics.has_value()) << report.diagnostics.error();
  EXPECT_EQ(*report.diagnostics, expected);
  // The left half answered: one page request with refresh, no second one.
  EXPECT_EQ(page_requests(), "2/0/1 0/0/0 0/1/0 1/0/0 1/1/0 2/0/0 2/1/0 2/2/0 2/3/0 3/0/0 3/1/0 3/2/0 3/3/0");
  // The 60-byte freeze record gives the same summary as the 36-byte header in FreezeSummary.
  EXPECT_EQ(report.freeze_summary, "freeze at uptime 59 s · stalled main loop · flags unread · 3 freezes since");
  EXPECT_EQ(report.freeze_record, freeze);
  EXPECT_EQ(report.event_record, events);
}

TEST_F(DeviceReports, NothingUnusual) {
  all_records("stm32_quiet", "stm32_quiet", "left_quiet", "left_quiet");
  const DeviceReport report = read();
  ASSERT_TRUE(report.diagnostics.has_value());
  EXPECT_EQ(*report.diagnostics, kHeader + sections("stm32_quiet", "stm32_quiet", "left_quiet", "left_quiet") +
                                     "\nUnusual\n  nothing unusual\n");
}

// The left nRF does not answer: the keyboard's copy is stale, asked for again once, and still stale.
TEST_F(DeviceReports, StaleLeftHalf) {
  all_records("stm32_quiet", "stm32_quiet", "left_quiet", "left_quiet");
  // The left half does not answer and its copy is 5000 ms old, which the finding prints as "5.0 s
  // ago".
  kb_.set_left_silent(true, 5000);
  const DeviceReport report = read();
  ASSERT_TRUE(report.diagnostics.has_value());
  EXPECT_EQ(unusual(*report.diagnostics), "  left, this boot: left nRF did not answer; data is from 5.0 s ago\n");
  // After the stale first pass come a second refresh request and a re-read of records 2 and 3
  // only. The STM32 records are not read again.
  EXPECT_EQ(page_requests(),
            "2/0/1 0/0/0 0/1/0 1/0/0 1/1/0 2/0/0 2/1/0 2/2/0 2/3/0 3/0/0 3/1/0 3/2/0 3/3/0 "
            "2/0/1 2/0/0 2/1/0 2/2/0 2/3/0 3/0/0 3/1/0 3/2/0 3/3/0");
}

// The left nRF answers only the second refresh: the report asks again when the first read finds the
// keyboard's copy stale or no record at all, waits a second for the answer, and judges what it then
// reads by the time of its own second request.
TEST_F(DeviceReports, LeftHalfAnswersOnlyTheSecondRefresh) {
  // first is the refresh plus the STM32 pages; whole_left is every left page; second is the repeat
  // refresh and the left pages after it.
  const std::string first = "2/0/1 0/0/0 0/1/0 1/0/0 1/1/0 ";
  const std::string second = "2/0/1 2/0/0 2/1/0 2/2/0 2/3/0 3/0/0 3/1/0 3/2/0 3/3/0";
  const std::string whole_left = "2/0/0 2/1/0 2/2/0 2/3/0 3/0/0 3/1/0 3/2/0 3/3/0 ";
  struct Case {
    const char* name;
    std::optional<uint16_t> copy_age_ms;  // none: no copy, the left records absent
    uint16_t fresh_age_ms;                // the answered refresh's data, this old when read
    std::string unusual;
    std::string requests;
  };
  // A copy age of 0xFFFF makes the first read stale whatever else happens.
  const Case cases[] = {
      // Read a second after the request, data 1.05 s old is the answer's (100 ms of leeway).
      {"fresh a second on", 0xFFFF, 1050, "  nothing unusual\n", first + whole_left + second},
      // Data 1.3 s old predates the second request: stale, though not older than the first one.
      {"older than the second request", 0xFFFF, 1300,
       "  left, this boot: left nRF did not answer; data is from 1.3 s ago\n", first + whole_left + second},
      {"no copy before the answer", std::nullopt, 40, "  nothing unusual\n", first + "2/0/0 3/0/0 " + second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Keyboard kb(sim::wireless_pellion());
    sim::KeyboardLink link(kb);
    sim::VirtualClock clock;
    for (uint8_t r = 0; r < 4; ++r) kb.set_health_record(r, record(r < 2 ? "stm32_quiet" : "left_quiet"));
    // The first refresh goes unanswered, leaving a copy this old, or none. The second is answered
    // with data fresh_age_ms old.
    kb.set_left_unanswered_refreshes(1, c.copy_age_ms);
    kb.set_left_latency(c.fresh_age_ms);
    // The empty callback means nothing is handed on.
    const DeviceReport report = read_device_report(link, "corvane 1.2.3", "today", kKeyboard, {}, clock);
    ASSERT_TRUE(report.diagnostics.has_value()) << report.diagnostics.error();
    EXPECT_EQ(unusual(*report.diagnostics), c.unusual);
    EXPECT_EQ(report::page_requests(link), c.requests);
  }
}

// A page-level failure fails only the diagnostics. The device lines, the freeze summary and the
// event record are still produced. Kind 2 with code 9 and 1000 ms reads "fatal error 9 at uptime 1
// s".
TEST_F(DeviceReports, PageLevelFailures) {
  struct Case {
    const char* name;
    std::function<void(sim::Keyboard&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"format 0", [](auto& kb) { kb.set_page_format(0); },
       "The keyboard firmware has no diagnostics. Update it and retry."},
      {"no answer", [](auto& kb) { kb.set_unanswered(17); }, "The keyboard firmware did not answer. Update it and retry."},
      {"unsupported format", [](auto& kb) { kb.set_page_format(2); }, "Unsupported diagnostic format 2. Update dorn."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Keyboard kb(sim::wireless_pellion());
    sim::KeyboardLink link(kb);
    sim::VirtualClock clock;
    // A left record is present, so the failure comes from the page level and not from absent
    // records.
    kb.set_health_record(2, record("left"));
    kb.set_freeze_record(freeze_header(2, 1000, 0, 0, 0, 9, 40));
    c.setup(kb);
    const DeviceReport report = read_device_report(link, "corvane 1.2.3", "today", kKeyboard, {}, clock);
    EXPECT_EQ(report.diagnostics, std::unexpected(c.error));
    EXPECT_EQ(report.device_lines.size(), 10u);
    EXPECT_EQ(report.freeze_summary, "fatal error 9 at uptime 1 s");
    EXPECT_EQ(report.event_record, std::unexpected(core::RecordReadError{Kind::Absent}));
  }
}

TEST_F(DeviceReports, ProbeFailed) {
  all_records("stm32_quiet", "stm32_quiet", "left_quiet", "left_quiet");
  // Leaving 13 unanswered makes the probe fail. The device lines shrink to line zero, while the
  // diagnostics are still read.
  kb_.set_unanswered(13);
  const DeviceReport report = read();
  EXPECT_EQ(report.device_lines, std::vector<std::string>{"Wireless Pellion · wp-1"});
  EXPECT_TRUE(report.diagnostics.has_value());
}

TEST_F(DeviceReports, NoRecords) {
  // A fresh model with no records set: the only finding is the missing left record, and the freeze
  // and event records are absent.
  const DeviceReport report = read();
  ASSERT_TRUE(report.diagnostics.has_value());
  EXPECT_EQ(unusual(*report.diagnostics), "  left, this boot: no record from the left nRF\n");
  EXPECT_EQ(report.freeze_summary, std::nullopt);
  EXPECT_EQ(report.freeze_record, std::unexpected(core::RecordReadError{Kind::Absent}));
  EXPECT_EQ(report.event_record, std::unexpected(core::RecordReadError{Kind::Absent}));
}

// Keys pressed while the report is read reach the session's handling; the answers the reads keep do not.
TEST_F(DeviceReports, KeysPressedMeanwhileArePassedOn) {
  all_records("stm32_quiet", "stm32_quiet", "left_quiet", "left_quiet");
  kb_.set_freeze_record(freeze_header(1, 1000, 0, 0, 0));
  bool pressed = false;
  // Runs after the first sleep only: std::exchange returns false once and true from then on. It
  // presses and releases row 1, column 2 while the report waits.
  clock_.after_sleep([&](base::SteadyTime) {
    if (std::exchange(pressed, true)) return;
    kb_.press(1, 2);
    kb_.release(1, 2);
  });
  const DeviceReport report = read();
  ASSERT_TRUE(pressed);
  std::vector<std::string> keys;
  size_t kept = 0;
  // Answers to the report's own reads are counted as kept; not one of them may reach the callback.
  for (const auto& m : passed_on_) {
    if (const auto* k = std::get_if<hp::Key>(&m)) keys.push_back(fmt::format("{}/{} {}", k->row, k->col, k->pressed));
    if (std::holds_alternative<hp::FixedReport>(m) || std::holds_alternative<hp::RecordChunk>(m) ||
        std::holds_alternative<hp::BatteryTelemetry>(m) || std::holds_alternative<hp::RadioInfo>(m))
      ++kept;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"1/2 true", "1/2 false"}));
  EXPECT_EQ(kept, 0u);
  // The freeze record is still read in full despite the key traffic between reads.
  EXPECT_TRUE(report.freeze_record.has_value());
}

}  // namespace
}  // namespace dorn::update::report
