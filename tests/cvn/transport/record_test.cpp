/*
 * Drives dorn::core::read_device_record through a HID worker on a simulated GATT keyboard. Each
 * case sets the keyboard up and runs the read on its own thread against a ManualClock, which the
 * test thread advances. It then checks the bytes or error returned and how many record requests
 * (type byte 20) the keyboard received. It also checks that a key press made during the read
 * reached the sink. Two more tests end the link or the worker part way through a read and expect
 * NoAnswer, and the last pins a few report helpers' output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "dorn/core/device_record.h"
#include "dorn/update/report/device_report.h"
#include "dorn/update/report/report_text.h"
#include "dorn/update/report/read.h"
#include "dorn/update/report/health_records.h"
#include "sim/gatt_keyboard.h"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
namespace hp = dorn::hid_proto;
using sim::Bytes;

// One read: setup configures the keyboard before the HID worker starts, limit caps the bytes asked
// for (none reads the whole record), and expected is what read_device_record returns.
struct Case {
  std::string name;
  std::function<void(sim::GattKeyboard&)> setup;
  std::optional<size_t> limit;
  std::expected<Bytes, dorn::core::RecordReadError> expected;
  size_t requests;  // record requests the keyboard saw
  bool last_unanswered = false;  // the keyboard leaves the last of them unanswered
};

// First n bytes of b; n must not exceed b.size().
Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

TEST(DeviceRecord, Reads) {
  using K = dorn::core::RecordReadError::Kind;
  const Bytes rec = sim::freeze_record(true, 3, 40);
  Bytes grown = rec;
  // The record as the keyboard serves it after growing once: rec padded to 64 bytes with 0xEE.
  grown.resize(64, 0xEE);
  // Setup that installs record r, answers busy to the first `busy` requests and makes the record
  // grow `growth` times; all is captured by value, so each case keeps its own copy.
  auto with = [](std::optional<Bytes> r, int busy = 0, int growth = 0) {
    return [=](sim::GattKeyboard& kb) {
      kb.keyboard().set_freeze_record(r);
      kb.keyboard().set_record_busy(busy);
      kb.keyboard().set_record_growth(growth);
    };
  };
  // A limit of 10 ends within the first piece, so one request, while 36 and the whole record take
  // two. Two busy answers add two requests (4), and a third ends the read with status 0x82 after
  // 3. One growth costs 5 requests, and steady growth gives up as Changed after 6.
  const std::vector<Case> cases{
      {"whole record", with(rec), std::nullopt, rec, 2},
      {"first 36 bytes", with(rec), 36, head(rec, 36), 2},
      {"limit inside the first piece", with(rec), 10, head(rec, 10), 1},
      {"empty record", with(Bytes{}), 36, Bytes{}, 1},
      {"no record", with(std::nullopt), 36, std::unexpected(dorn::core::RecordReadError{K::Absent, 0}), 1},
      {"busy twice, then served", with(rec, 2), std::nullopt, rec, 4},
      {"busy three times", with(rec, 3), std::nullopt, std::unexpected(dorn::core::RecordReadError{K::DeviceStatus, 0x82}), 3},
      {"grows once: read again", with(rec, 0, 1), std::nullopt, grown, 5},
      {"keeps growing", with(rec, 0, 10), std::nullopt, std::unexpected(dorn::core::RecordReadError{K::Changed, 0}), 6},
      {"silent keyboard", [](sim::GattKeyboard& kb) { kb.keyboard().set_silent(true); }, 36,
       std::unexpected(dorn::core::RecordReadError{K::NoAnswer, 0}), 1, true},
      {"unknown request", [](sim::GattKeyboard& kb) { kb.keyboard().set_unknown_request(20); }, 36,
       std::unexpected(dorn::core::RecordReadError{K::NoAnswer, 0}), 1},
      {"silent after the first piece",
       [&](sim::GattKeyboard& kb) {
         with(rec)(kb);
         kb.keyboard().end_freeze_record_after(1, /*silent=*/true);
       },
       36, std::unexpected(dorn::core::RecordReadError{K::DeviceStatus, 0x80}), 2, true},
      {"gone after the first piece",
       [&](sim::GattKeyboard& kb) {
         with(rec)(kb);
         kb.keyboard().end_freeze_record_after(1, /*silent=*/false);
       },
       36, std::unexpected(dorn::core::RecordReadError{K::DeviceStatus, 1}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::GattKeyboard kb(sim::wireless_pellion());
    kb.keyboard().set_silent(true);  // no layout on open: only the read's own traffic
    auto link = kb.link();
    kb.keyboard().set_silent(false);
    c.setup(kb);
    kb.keyboard().press(4, 4);  // arrives during the read and goes to the sink
    auto hid = dorn::core::spawn_hid_worker(std::move(link));
    ASSERT_TRUE(hid);
    base::ManualClock clock;
    std::vector<hp::HidMessage> passed_on;
    std::optional<std::expected<Bytes, dorn::core::RecordReadError>> result;
    std::atomic<bool> done = false;
    // The read blocks on the manual clock, so it runs on its own thread while this one advances
    // the clock until done is set.
    std::thread reader([&] {
      result = dorn::core::read_device_record(*hid, 0, c.limit, [&](hp::HidMessage m) { passed_on.push_back(std::move(m)); }, clock);
      done = true;
    });
    // The pause before asking a busy keyboard again (a fifth of a second) runs out at once; the wait
    // for an answer (a second) only once the keyboard has had the request it leaves unanswered, so a
    // slow answer on a busy machine is never taken for none.
    while (!done) {
      auto deadline = clock.wait_for_deadline_within(500ms, 20ms);
      if (!deadline && c.last_unanswered && kb.keyboard().count_received(20) == c.requests)
        deadline = clock.wait_for_deadline_within(1s, 20ms);
      if (deadline) clock.advance(*deadline - clock.now());
    }
    reader.join();
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(kb.keyboard().count_received(20), c.requests);
    // The press made before the read must have reached the sink, ahead of anything else passed on.
    ASSERT_FALSE(passed_on.empty());
    EXPECT_TRUE(std::holds_alternative<hp::Key>(passed_on.front()));
    hid->stop();
    EXPECT_TRUE(hid->end()->wait(5s));
  }
}

TEST(DeviceRecord, LinkEndsDuringTheRead) {
  sim::GattKeyboard kb(sim::wireless_pellion());
  kb.keyboard().set_silent(true);
  auto hid = dorn::core::spawn_hid_worker(kb.link());
  ASSERT_TRUE(hid);
  base::ManualClock clock;
  std::vector<hp::HidMessage> passed_on;
  // Drops the link only once the keyboard has received its first message, so the drop lands while
  // the read waits for an answer.
  std::thread dropper([&] {
    kb.keyboard().wait_received([](auto& r) { return !r.empty(); });
    kb.drop();
  });
  auto r = dorn::core::read_device_record(*hid, 0, 36, [&](hp::HidMessage m) { passed_on.push_back(std::move(m)); }, clock);
  dropper.join();
  EXPECT_EQ(r, (std::unexpected(dorn::core::RecordReadError{dorn::core::RecordReadError::Kind::NoAnswer, 0})));
  // With the keyboard silent, nothing else arrives, so the sink's only message is the worker's
  // LinkClosed.
  ASSERT_EQ(passed_on.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<hp::LinkClosed>(passed_on[0]));
  EXPECT_TRUE(hid->end()->wait(5s));
}

// The link's messages end (its worker stops) while a later piece is awaited: no answer, not a
// status the keyboard never sent.
TEST(DeviceRecord, MessagesEndAfterTheFirstPiece) {
  sim::GattKeyboard kb(sim::wireless_pellion());
  kb.keyboard().set_silent(true);
  auto link = kb.link();
  kb.keyboard().set_silent(false);
  kb.keyboard().set_freeze_record(sim::freeze_record(true, 3, 40));
  kb.keyboard().end_freeze_record_after(1, /*silent=*/true);
  auto hid = dorn::core::spawn_hid_worker(std::move(link));
  ASSERT_TRUE(hid);
  base::ManualClock clock;
  std::thread stopper([&] {
    kb.keyboard().wait_received([](auto& r) {
      // The worker is stopped once the second record request has arrived, the one for the piece
      // the keyboard never answers.
      return std::ranges::count_if(r, [](const Bytes& m) { return m[0] == 20; }) == 2;
    });
    hid->stop();
  });
  auto r = dorn::core::read_device_record(*hid, 0, 36, [](hp::HidMessage) {}, clock);
  stopper.join();
  EXPECT_EQ(r, (std::unexpected(dorn::core::RecordReadError{dorn::core::RecordReadError::Kind::NoAnswer, 0})));
  // No third request: the read stops on the ended messages instead of asking again.
  EXPECT_EQ(kb.keyboard().count_received(20), 2u);
  EXPECT_TRUE(hid->end()->wait(5s));
}

// The health records and the report's texts reach the app under cvn's names.
TEST(DiagRecords, NamesThroughCvn) {
  std::string text;
  // RecordAbsent writes a blank line, the section name and an indented "no record"; 3,600,000 ms
  // is exactly one hour, printed with its zero minutes.
  dorn::update::report::write_stm32_section(text, "MCU", dorn::update::report::RecordAbsent{});
  EXPECT_EQ(text, "\nMCU\n  no record\n");
  EXPECT_EQ(dorn::update::report::format_duration_ms(3600000), "1 h 0 min");
  EXPECT_EQ(dorn::update::report::half_summary(dorn::update::report::HalfFlags{90, false, true}, dorn::update::report::kBatteryDetected | dorn::update::report::kChargeComplete, std::nullopt), "90% full");
}

}  // namespace
}  // namespace cvn::transport
