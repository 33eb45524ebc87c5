// The health records' decoders and their sections of the diagnostic text, on records written field by
// field by make_records.py; the expected lines are written from the record tables.
#include "dorn/update/report/health_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records.h"

namespace dorn::update::report {
namespace {

using report_test::Bytes;

class HealthRecords : public report_test::Records {};

// Decodes the bytes and writes the section under the heading "MCU"; when decoding fails, the
// variant holds the error text, which is wrapped in ReadFailed so the writer's failure path prints
// it.
std::string stm32_text(const Bytes& bytes) {
  auto decoded = decode_stm32_record(bytes);
  std::string out;
  if (auto* r = std::get_if<Stm32Record>(&decoded)) write_stm32_section(out, "MCU", *r);
  else write_stm32_section(out, "MCU", ReadFailed{std::get<std::string>(decoded)});
  return out;
}

// Staleness is not in the record bytes, so it is set on the decoded record before writing; this
// lets the did-not-answer line be tested without a read, and the flags are dropped when decoding
// fails.
std::string left_text(const Bytes& bytes, bool stale = false, uint16_t stale_age = 0) {
  auto decoded = decode_left_record(bytes);
  std::string out;
  if (auto* r = std::get_if<LeftRecord>(&decoded)) {
    r->stale = stale;
    r->stale_age_ms = stale_age;
    write_left_section(out, "Left", *r);
  } else {
    write_left_section(out, "Left", ReadFailed{std::get<std::string>(decoded)});
  }
  return out;
}

// The section's text holds each of `lines` as a whole line.
void expect_lines(const std::string& text, const std::vector<std::string>& lines) {
  // The "\n  " before and "\n" after make this a whole-line match at the section's indent, so a
  // wanted line cannot match inside a longer one; this relies on every section line, the last
  // included, ending in a newline.
  for (const auto& l : lines) EXPECT_NE(text.find("\n  " + l + "\n"), std::string::npos) << l << "\nin:\n" << text;
}

// The whole text is compared, so line order, the two-space indent and the leading blank line are
// fixed here; frames received shows 70000, past 16 bits, and the plain stm32 record writes no left
// radio rescue line.
TEST_F(HealthRecords, Stm32SectionWholly) {
  EXPECT_EQ(stm32_text(record("stm32")),
            "\nMCU\n"
            "  boot count: 7\n"
            "  uptime: 1 h 2 min\n"
            "  reset reason: reset pin, power-on (RCC_CSR flags 0x0c)\n"
            "  link to left nRF: up\n"
            "  USB power, as the left nRF reports: no\n"
            "  USB power report received this boot: yes\n"
            "  USB host enumerated: yes\n"
            "  Bluetooth host, as the left nRF reports: no\n"
            "  TRRS cable: plugged\n"
            "  right LED driver: down\n"
            "  transport: USB\n"
            "  idle step: 0 (active)\n"
            "  right half: unknown (no fresh report)\n"
            "  power gate: ok\n"
            "  left nRF boots seen (LINK_UP frames): 3\n"
            "  main-loop passes with UART errors: overrun 1, framing 2, noise 3, parity 4, RX queue full 5\n"
            "  frames dropped: 9 (4 bad CRC)\n"
            "  frames cut short (bytes lost): 2\n"
            "  frames received: 70000, sent: 65536\n"
            "  last frame from left nRF: 1.5 s ago\n"
            "  longest gap between left nRF frames: 1 min 1 s\n");
}

// Each case names lines that must appear and whether any "left radio rescue" line appears; the
// rescue counts check singular and plural, "1 probe" against "0 probes", and
// stm32_rescue_short_body only checks that no rescue line is written.
TEST_F(HealthRecords, Stm32Variants) {
  struct Case {
    std::string record;
    std::vector<std::string> lines;
    bool rescue_line;
  };
  const Case cases[] = {
      {"stm32_other",
       {"reset reason: none recorded (RCC_CSR flags 0x00)", "link to left nRF: down",
        "USB power, as the left nRF reports: yes", "USB power report received this boot: no",
        "USB host enumerated: no", "Bluetooth host, as the left nRF reports: yes", "TRRS cable: unplugged",
        "right LED driver: up", "transport: unknown (7)", "idle step: 3 (asleep or staged)",
        "right half: version mismatch", "power gate: unknown (9)", "last frame from left nRF: never",
        "longest gap between left nRF frames: 999 ms"},
       false},
      {"stm32_absent_right", {"right half: absent", "transport: pending", "power gate: done (shipping)"}, false},
      {"stm32", {}, false},
      {"stm32_rescue_none", {"left radio rescue: 0 probes, 0 restarts"}, true},
      {"stm32_rescue_one_two", {"left radio rescue: 1 probe, 2 restarts"}, true},
      {"stm32_rescue_short_body", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto text = stm32_text(record(c.record));
    expect_lines(text, c.lines);
    // Checked separately from the wanted lines, because an empty wanted list cannot show that a
    // rescue line is absent.
    EXPECT_EQ(text.find("left radio rescue") != std::string::npos, c.rescue_line);
  }
}

// Unlike the MCU section, this one ends with the note that its counts wrap at 65536, and it leads
// with no did-not-answer line because stale is false.
TEST_F(HealthRecords, LeftSectionWholly) {
  EXPECT_EQ(left_text(record("left")),
            "\nLeft\n"
            "  boot count since power-on: 2\n"
            "  uptime: 59.0 s\n"
            "  reset reason: watchdog 1, software reset (RESETREAS 0x00000044)\n"
            "  link to STM32: up\n"
            "  STM32 reports: awake\n"
            "  STM32 reports a USB host: no\n"
            "  STM32 reports TRRS cable: unplugged\n"
            "  STM32 idle step: 0 (active)\n"
            "  USB power (VBUS): yes\n"
            "  UART receiver: on\n"
            "  Bluetooth host connected: yes\n"
            "  Bluetooth slot: 1\n"
            "  Bluetooth connection: interval 7.5 ms, latency 30, timeout 4.0 s\n"
            "  right half radio link (ESB): OK\n"
            "  UART frames: 100, bad: 1\n"
            "  UART RX errors: 5 (overruns 2, line errors 3), ring drops: 4, RX restarts: 6\n"
            "  keyboard reports: 1000, dropped: 7\n"
            "  failed Bluetooth key reports: 8\n"
            "  failed battery notifications: 9\n"
            "  right half radio: 10 hops, 11 timeouts\n"
            "  longest HID send: 250 ms\n"
            "  last byte from STM32: 20 ms ago\n"
            "  last packet from right half: never\n"
            "  thread stalls (longest this boot): main loop 3.0 s, HID queue 12 ms, system workqueue 2.5 s, UART RX 0 ms\n"
            "  stalled now: system workqueue 1.5 s\n"
            "  (counts above are 16-bit and wrap at 65536)\n");
}

// The last two cases reuse the plain "left" record and only vary the staleness set by left_text:
// 5000 ms prints as "5.0 s ago", and 0xFFFF as "65 s or more ago".
TEST_F(HealthRecords, LeftVariants) {
  struct Case {
    std::string record;
    bool stale;
    uint16_t stale_age;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"left_other", false, 0,
       {"reset reason: power-on or brownout (RESETREAS 0x00000000)", "STM32 reports: asleep",
        "STM32 reports a USB host: yes", "STM32 reports TRRS cable: plugged", "STM32 idle step: 2 (asleep or staged)",
        "USB power (VBUS): no", "UART receiver: OFF (re-enable failed)", "Bluetooth host connected: no",
        "Bluetooth slot: none", "right half radio link (ESB): unknown (5)",
        "Bluetooth connection: interval 11.25 ms, latency 30, timeout 4.0 s",
        "thread stalls (longest this boot): main loop 1 ms, HID queue 2 ms, system workqueue 3 ms, UART RX 4 ms",
        "stalled now: none"}},
      {"left_interval_8", false, 0, {"Bluetooth connection: interval 10 ms, latency 30, timeout 4.0 s"}},
      {"left_no_host", false, 0, {"Bluetooth connection: no host"}},
      {"left", true, 5000, {"left nRF did not answer; this is data from 5.0 s ago", "boot count since power-on: 2"}},
      {"left", true, 0xFFFF, {"left nRF did not answer; this is data from 65 s or more ago"}},
  };
  // Every case checks whether the did-not-answer line is present and first, so the non-stale cases
  // prove it is absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto text = left_text(record(c.record), c.stale, c.stale_age);
    expect_lines(text, c.lines);
    // The did-not-answer line comes first.
    EXPECT_EQ(text.starts_with("\nLeft\n  left nRF did not answer"), c.stale);
  }
}

// A refused record reports its format byte and its length: stm32_short is refused at 47 bytes,
// stm32_short_body is refused although it is 48 bytes long, and the left decoder refuses 89 bytes
// and format 0 at 90 bytes.
TEST_F(HealthRecords, FormatsNotUnderstood) {
  struct Case {
    std::string record;
    std::string text;
  };
  const Case cases[] = {
      {"stm32_version_2", "\nMCU\n  could not read: record format 2 (48 bytes) not understood; update dorn\n"},
      {"stm32_short_body", "\nMCU\n  could not read: record format 1 (48 bytes) not understood; update dorn\n"},
      {"stm32_short", "\nMCU\n  could not read: record format 1 (47 bytes) not understood; update dorn\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(stm32_text(record(c.record)), c.text);
  }
  // An empty input is refused rather than read; with no format byte, the message reports format 0
  // and 0 bytes.
  EXPECT_EQ(stm32_text(Bytes{}), "\nMCU\n  could not read: record format 0 (0 bytes) not understood; update dorn\n");
  EXPECT_EQ(left_text(record("left_short")),
            "\nLeft\n  could not read: record format 1 (89 bytes) not understood; update dorn\n");
  EXPECT_EQ(left_text(record("left_version_0")),
            "\nLeft\n  could not read: record format 0 (90 bytes) not understood; update dorn\n");
  // A STM32 record is no left record.
  EXPECT_EQ(left_text(record("stm32")),
            "\nLeft\n  could not read: record format 1 (48 bytes) not understood; update dorn\n");
}

TEST_F(HealthRecords, AbsentRecords) {
  std::string out;
  // Both writers append to out, so the two sections follow each other, each with its heading line
  // and "no record".
  write_stm32_section(out, "A", RecordAbsent{});
  write_left_section(out, "B", RecordAbsent{});
  EXPECT_EQ(out, "\nA\n  no record\n\nB\n  no record\n");
}

// Cut at every length, a record decodes or is refused, never read past its end.
TEST_F(HealthRecords, EveryTruncation) {
  // Both decoders are given every prefix of a record that has the most fields, from 0 bytes up to
  // the whole record, including prefixes of the other decoder's record; the text is thrown away.
  for (const std::string name : {"stm32_rescue_one_two", "left"}) {
    const Bytes whole = record(name);
    for (size_t n = 0; n <= whole.size(); ++n) {
      // The cast is needed because iterator arithmetic takes a signed difference, and n is
      // unsigned.
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      (void)stm32_text(cut);
      (void)left_text(cut);
    }
  }
}

}  // namespace
}  // namespace dorn::update::report
