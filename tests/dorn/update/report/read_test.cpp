// The health-record and device-record reads on the keyboard model, through a link on the reader's own
// thread and a virtual clock: what the reads ask for, what they give, and which messages they pass on.
#include "dorn/update/report/read.h"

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

class RecordReads : public report_test::Records {};

// The page requests written, as "record/page/refresh".
std::string page_requests(const std::vector<Bytes>& sent) {
  // Only 4-byte messages led by 17 count, so other traffic on the link does not appear; for
  // example, "0/1/0" is record 0, page 1, with refresh 0.
  std::vector<std::string> out;
  for (const auto& s : sent)
    if (s.size() == 4 && s[0] == 17) out.push_back(fmt::format("{}/{}/{}", s[1], s[2], s[3]));
  return fmt::format("{}", fmt::join(out, " "));
}

// A page answer as the keyboard writes it.
Bytes page_answer(uint8_t status, uint8_t format, uint8_t record, uint8_t page, uint8_t total) {
  // Byte 0 is the same 17 that leads the page requests, byte 1 is the status, and the last four
  // bytes carry format, record, page and total; the cases pass 48, the length of the stm32 record.
  Bytes b(32, 0);
  b[0] = 17;
  b[1] = status;
  b[28] = format;
  b[29] = record;
  b[30] = page;
  b[31] = total;
  return b;
}

Bytes counting(size_t n) {
  Bytes b(n);
  // Bytes run 1, 2, 3 and so on, so a page that is dropped or out of order would change the
  // content; past 255 the cast wraps the values.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

std::string describe(const Stm32Read& r) {
  if (std::holds_alternative<Stm32Record>(r)) return "data";
  if (std::holds_alternative<RecordAbsent>(r)) return "absent";
  return "failed: " + std::get<ReadFailed>(r).error;
}

// The page cases show that 24 bytes fit on one page and 25 need two, so the 48-byte stm32 record
// takes pages 0 and 1; passed_on counts the unrelated messages that the read hands to its sink
// instead of dropping.
TEST_F(RecordReads, Stm32Reads) {
  using Setup = std::function<void(sim::Keyboard&, sim::KeyboardLink&)>;
  const Bytes stm32 = record("stm32"), longer = record("stm32_rescue_none");
  struct Case {
    const char* name;
    Setup setup;
    std::string result;
    std::string requests;
    size_t passed_on;
  };
  // In the changing-record cases, change_health_record_after swaps the record after the first
  // page, so the second answer no longer matches the first: it is longer, absent, or too short for
  // page 1.
  const Case cases[] = {
      {"two pages", [&](auto& kb, auto&) { kb.set_health_record(0, stm32); }, "data", "0/0/0 0/1/0", 0},
      {"no record", [](auto&, auto&) {}, "absent", "0/0/0", 0},
      {"24 bytes: one page", [](auto& kb, auto&) { kb.set_health_record(0, counting(24)); },
       "failed: record format 1 (24 bytes) not understood; update dorn", "0/0/0", 0},
      {"25 bytes: two pages", [](auto& kb, auto&) { kb.set_health_record(0, counting(25)); },
       "failed: record format 1 (25 bytes) not understood; update dorn", "0/0/0 0/1/0", 0},
      {"0 bytes: one page", [](auto& kb, auto&) { kb.set_health_record(0, Bytes{}); },
       "failed: record format 0 (0 bytes) not understood; update dorn", "0/0/0", 0},
      {"firmware without diagnostics", [](auto& kb, auto&) { kb.set_page_format(0); },
       "failed: page format 0 not understood", "0/0/0", 0},
      {"grows after the first page",
       [&](auto& kb, auto&) {
         kb.set_health_record(0, stm32);
         kb.change_health_record_after(0, 1, longer);
       },
       "failed: the record changed while it was read", "0/0/0 0/1/0", 0},
      {"goes away after the first page",
       [&](auto& kb, auto&) {
         kb.set_health_record(0, stm32);
         kb.change_health_record_after(0, 1, std::nullopt);
       },
       "failed: the record went away", "0/0/0 0/1/0", 0},
      {"shrinks to one page",
       [&](auto& kb, auto&) {
         kb.set_health_record(0, stm32);
         kb.change_health_record_after(0, 1, counting(10));
       },
       "failed: page 1 out of range", "0/0/0 0/1/0", 0},
      {"unknown status", [](auto& kb, auto&) { kb.set_before_answer(17, page_answer(5, 1, 0, 0, 48)); },
       "failed: unknown status 5", "0/0/0", 0},
      {"silent", [](auto& kb, auto&) { kb.set_unanswered(17); }, "failed: no answer for page 0", "0/0/0", 0},
      {"link ends", [](auto&, auto& link) { link.fail_on(17); }, "failed: no answer for page 0", "0/0/0", 1},
      {"another record's page is passed on",
       [&](auto& kb, auto&) {
         kb.set_health_record(0, stm32);
         kb.set_before_answer(17, page_answer(0, 1, 1, 0, 48));
       },
       "data", "0/0/0 0/1/0", 1},
      {"another page of this record is passed on",
       [&](auto& kb, auto&) {
         kb.set_health_record(0, stm32);
         kb.set_before_answer(17, page_answer(0, 1, 0, 1, 48));
       },
       "data", "0/0/0 0/1/0", 1},
      {"keys pressed meanwhile are passed on",
       [&](auto& kb, auto&) {
         kb.set_health_record(0, stm32);
         // A press and a release reach the link as two messages while the read waits for a page,
         // and both must reach the sink.
         kb.press(1, 2);
         kb.release(1, 2);
       },
       "data", "0/0/0 0/1/0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keyboard, link and clock are built for each case, so no setup or sent request carries
    // into the next case.
    sim::Keyboard kb(sim::wireless_pellion());
    sim::KeyboardLink link(kb);
    c.setup(kb, link);
    sim::VirtualClock clock;
    ReportKeyboard keyboard{"Wireless Pellion", "wp-1", "wpel", "rev-e", 6};
    size_t passed_on = 0;
    const auto read = read_stm32_record(link, keyboard, 0, [&](hp::HidMessage) { ++passed_on; }, clock);
    EXPECT_EQ(describe(read), c.result);
    EXPECT_EQ(page_requests(link.sent()), c.requests);
    EXPECT_EQ(passed_on, c.passed_on);
    if (c.result == "data") {
      // A successful read must equal decoding the stored bytes directly, which proves the pages
      // were put together in order.
      EXPECT_EQ(std::get<Stm32Record>(read), std::get<Stm32Record>(decode_stm32_record(stm32)));
    }
  }
}

// An answer of format 0 ends a read of any record, whatever record it names.
TEST_F(RecordReads, FormatZeroNamingAnotherRecord) {
  // Record 2 is set so that only the format-0 answer can end the read; format 0 is refused before
  // the record number in the answer is checked.
  sim::Keyboard kb(sim::wireless_pellion());
  kb.set_health_record(2, record("left"));
  kb.set_page_format(0);
  sim::KeyboardLink link(kb);
  sim::VirtualClock clock;
  ReportKeyboard keyboard;
  const auto read = read_left_record(link, keyboard, 2, clock.now(), [](hp::HidMessage) {}, clock);
  EXPECT_EQ(std::get<ReadFailed>(read).error, "page format 0 not understood");
}

// Version announcements seen while a page is awaited update the keyboard facts, and go on too.
TEST_F(RecordReads, VersionsFollowed) {
  sim::Keyboard kb(sim::wireless_pellion());
  kb.set_health_record(0, record("stm32"));
  // A layout message of 32 bytes, led by 0, that carries the text "new/r9"; it is sent before the
  // answer to page 0.
  Bytes layout{0};
  for (char ch : std::string("new/r9")) layout.push_back(static_cast<uint8_t>(ch));
  layout.push_back(0xFE);
  layout.resize(32, 0);
  kb.set_before_answer(17, layout);
  sim::KeyboardLink link(kb);
  sim::VirtualClock clock;
  ReportKeyboard keyboard{"Wireless Pellion", std::nullopt, std::nullopt, "old", 5};
  std::vector<hp::HidMessage> passed_on;
  auto sink = [&](hp::HidMessage m) { passed_on.push_back(std::move(m)); };
  // The arguments are record 0, page 0 and no refresh; the layout fields must change during this
  // single page read, not at some later point.
  ASSERT_TRUE(read_diag_page(link, keyboard, 0, 0, false, sink, clock));
  EXPECT_EQ(keyboard.layout_id, "new");
  EXPECT_EQ(keyboard.revision_id, "r9");
  Bytes version(32, 0);
  // A second message, led by 0xFE, carries 7; reading page 1 must take the protocol version from
  // it.
  version[0] = 0xFE;
  version[1] = 7;
  kb.set_before_answer(17, version);
  ASSERT_TRUE(read_diag_page(link, keyboard, 0, 1, false, sink, clock));
  EXPECT_EQ(keyboard.protocol_version, 7);
  // The layout announcement made the link ask for the protocol version (answered 6) on the way.
  ASSERT_EQ(passed_on.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<hp::Layout>(passed_on[0]));
  EXPECT_EQ(passed_on[1], hp::HidMessage(hp::ProtocolVersion{6}));
  EXPECT_EQ(passed_on[2], hp::HidMessage(hp::ProtocolVersion{7}));
}

// Messages that keep coming do not hold a page read past its 500 ms: handling each one here takes
// 100 ms, so the fifth one is the last the read hands on, and the answer behind them is too late.
TEST_F(RecordReads, PageWaitEndsWhileTheKeyboardTalks) {
  sim::Keyboard kb(sim::wireless_pellion());
  kb.set_health_record(0, record("stm32"));
  // Twenty presses queue more messages than the 500 ms page wait can take, since the sink uses 100
  // ms of virtual time on each one.
  for (int i = 0; i < 20; ++i) kb.press(1, static_cast<uint8_t>(i));
  sim::KeyboardLink link(kb);
  sim::VirtualClock clock;
  ReportKeyboard keyboard;
  size_t passed_on = 0;
  const auto page = read_diag_page(link, keyboard, 0, 0, false,
                                   [&](hp::HidMessage) {
                                     ++passed_on;
                                     clock.advance(100ms);
                                   },
                                   clock);
  // Five messages use 5 × 100 = 500 ms, so the wait ends before the page answer, which sits behind
  // the presses; the result is empty.
  EXPECT_FALSE(page);
  EXPECT_EQ(passed_on, 5u);
}

// Since asked = start + (1 s − refresh_ago) and the read comes 1 s after start, the read happens
// refresh_ago after asked; with 1 s, latency 1100 still counts as fresh, while 1101 is stale and
// reports its own age.
TEST_F(RecordReads, LeftRecordAge) {
  struct Case {
    const char* name;
    std::function<void(sim::Keyboard&)> setup;
    std::chrono::milliseconds refresh_ago;  // how long before the read the refresh was asked for
    bool refresh;                           // whether the refresh request is sent at all
    bool stale;
    uint16_t stale_age;
  };
  const Case cases[] = {
      {"fresh data", [](auto& kb) { kb.set_left_latency(40); }, 1s, true, false, 0},
      {"as old as the wait explains", [](auto& kb) { kb.set_left_latency(1100); }, 1s, true, false, 0},
      {"older than the wait", [](auto& kb) { kb.set_left_latency(1101); }, 1s, true, true, 1101},
      {"left nRF silent: the copy, 5 s old", [](auto& kb) { kb.set_left_silent(true, 5000); }, 1s, true, true, 5000},
      {"left nRF silent: the copy's age unknown", [](auto& kb) { kb.set_left_silent(true, 0xFFFF); }, 1s, true, true,
       0xFFFF},
      {"no refresh asked: the copy", [](auto& kb) { kb.set_left_silent(false, 3000); }, 1s, false, true, 3000},
      {"refresh instant in the future", [](auto& kb) { kb.set_left_latency(101); }, -2s, true, true, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Keyboard kb(sim::wireless_pellion());
    kb.set_health_record(2, record("left"));
    c.setup(kb);
    sim::KeyboardLink link(kb);
    sim::VirtualClock clock;
    ReportKeyboard keyboard;
    auto drop = [](hp::HidMessage) {};
    if (c.refresh) (void)read_diag_page(link, keyboard, 2, 0, true, drop, clock);
    // The cast is needed because 1 s − refresh_ago is a seconds duration; for −2 s, asked lands 3
    // s after start, which is later than the read.
    const auto asked = clock.now() + std::chrono::milliseconds(1s - c.refresh_ago);
    clock.advance(1s);
    const auto read = read_left_record(link, keyboard, 2, asked, drop, clock);
    ASSERT_TRUE(std::holds_alternative<LeftRecord>(read)) << std::get<ReadFailed>(read).error;
    const auto& left = std::get<LeftRecord>(read);
    EXPECT_EQ(left.stale, c.stale);
    EXPECT_EQ(left.stale_age_ms, c.stale_age);
    // A left record of 90 bytes needs four pages of 24 bytes, since 4 × 24 = 96; the refresh, when
    // it is sent, is the only request with refresh set to 1 and comes first.
    EXPECT_EQ(page_requests(link.sent()), std::string(c.refresh ? "2/0/1 " : "") + "2/0/0 2/1/0 2/2/0 2/3/0");
  }
}

// Five seconds old, read one second after the refresh: the section says so first.
TEST_F(RecordReads, StaleSection) {
  sim::Keyboard kb(sim::wireless_pellion());
  kb.set_health_record(3, record("left"));
  kb.set_left_silent(true, 5000);
  sim::KeyboardLink link(kb);
  sim::VirtualClock clock;
  ReportKeyboard keyboard;
  auto drop = [](hp::HidMessage) {};
  // asked is taken before the refresh is sent, and the read comes 1 s later, so the only age the
  // section can report is the copy's own 5000 ms.
  const auto asked = clock.now();
  (void)read_diag_page(link, keyboard, 3, 0, true, drop, clock);
  clock.advance(1s);
  std::string text;
  write_left_section(text, "Left half (nRF), previous boot", read_left_record(link, keyboard, 3, asked, drop, clock));
  EXPECT_TRUE(text.starts_with("\nLeft half (nRF), previous boot\n  left nRF did not answer; this is data from 5.0 s ago\n"
                               "  boot count since power-on: 2\n"))
      << text;
}

// The device records by byte offset: requests as "record@offset".
std::string piece_requests(const std::vector<Bytes>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent)
    if (s.size() == 4 && s[0] == 20) out.push_back(fmt::format("{}@{}", s[1], s[2] | (s[3] << 8)));
  return fmt::format("{}", fmt::join(out, " "));
}

TEST(DeviceRecordReads, OnTheKeyboardModel) {
  using K = core::RecordReadError::Kind;
  // The freeze record is 300 bytes long, while the event record is 50 counting bytes, which takes
  // pieces at 0, 24 and 48.
  const Bytes freeze = sim::freeze_record(true, 2, 300), events = counting(50);
  // A piece for another offset, as the keyboard would send it.
  Bytes stray{20, 0, 0, 44, 1, 48, 0, 1, 0xAA};
  stray.resize(32, 0);
  struct Case {
    const char* name;
    std::function<void(sim::Keyboard&)> setup;
    uint8_t record;
    std::optional<size_t> limit;
    std::expected<Bytes, core::RecordReadError> result;
    std::string requests;
    size_t passed_on;
  };
  const Case cases[] = {
      {"36 bytes of 300", [&](auto& kb) { kb.set_freeze_record(freeze); }, 0, 36, Bytes(freeze.begin(), freeze.begin() + 36),
       "0@0 0@24", 0},
      {"the event record whole", [&](auto& kb) { kb.set_event_record(events); }, 1, std::nullopt, events,
       "1@0 1@24 1@48", 0},
      {"no event record", [](auto&) {}, 1, std::nullopt, std::unexpected(core::RecordReadError{K::Absent, 0}), "1@0", 0},
      {"busy three times", [&](auto& kb) {
         kb.set_freeze_record(freeze);
         kb.set_record_busy(3);
       },
       0, 36, std::unexpected(core::RecordReadError{K::DeviceStatus, 0x82}), "0@0 0@0 0@0", 0},
      {"an answer for another offset is passed on",
       [&](auto& kb) {
         kb.set_freeze_record(freeze);
         kb.set_before_answer(20, stray);
       },
       0, 36, Bytes(freeze.begin(), freeze.begin() + 36), "0@0 0@24", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Keyboard kb(sim::wireless_pellion());
    c.setup(kb);
    sim::KeyboardLink link(kb);
    sim::VirtualClock clock;
    std::vector<hp::HidMessage> passed_on;
    const auto read =
        core::read_device_record(link, c.record, c.limit, [&](hp::HidMessage m) { passed_on.push_back(std::move(m)); }, clock);
    EXPECT_EQ(read, c.result);
    EXPECT_EQ(piece_requests(link.sent()), c.requests);
    ASSERT_EQ(passed_on.size(), c.passed_on);
    if (c.passed_on) {
      // The stray piece is passed on whole, carrying its own offset of 48, rather than being taken
      // as the piece the read asked for.
      EXPECT_EQ(std::get<hp::RecordChunk>(passed_on[0]).offset, 48);
    }
  }
}

}  // namespace
}  // namespace dorn::update::report
