/*
 * Checks the activity log: a numbered ring of at most 5000 entries, the one-line echo form and the
 * JSON form of an entry, a single installable sink, and how a new entry is stamped.
 */
#include "base/activity_log.h"

#include <gtest/gtest.h>

namespace {

// Every entry gets the same target and time, so echo lines and JSON can be compared exactly.
base::LogEntry entry(base::LogLevel level, std::string message, std::optional<std::string> detail = {},
                     std::optional<std::string> device = {}) {
  base::LogEntry e;
  e.level = level;
  e.target = "corvane::app";
  e.message = std::move(message);
  e.detail = std::move(detail);
  e.device = std::move(device);
  e.at_ms = 1700000000123;
  return e;
}

// Pushing 5001 entries drops the first, leaving seq 2 to 5001; numbers are assigned on push and
// keep rising after the drop.
TEST(ActivityLog, RingDropsOldestAndNeverReusesNumbers) {
  base::ManualClock clock;
  base::ActivityLog log(clock, nullptr);
  EXPECT_EQ(log.snapshot().started_ms, base::unix_ms(clock));
  for (int i = 0; i < 5001; ++i) {
    auto e = entry(base::LogLevel::Info, "m");
    e.seq = 99;  // overwritten when pushed
    log.push(e);
  }
  auto snap = log.snapshot();
  ASSERT_EQ(snap.entries.size(), 5000u);
  EXPECT_EQ(snap.entries.front().seq, 2u);
  EXPECT_EQ(snap.entries.back().seq, 5001u);
  log.push(entry(base::LogLevel::Info, "m"));
  EXPECT_EQ(log.snapshot().entries.back().seq, 5002u);
}

// The level is padded to five characters, the detail follows in parentheses, the device is not
// echoed, and line breaks are escaped so a message cannot start a forged line.
TEST(ActivityLog, EchoLines) {
  struct Case {
    base::LogEntry e;
    std::string line;
  };
  const Case cases[] = {
      {entry(base::LogLevel::Info, "Corvane 2.1.1 started"), "1700000000123 INFO  corvane::app: Corvane 2.1.1 started"},
      {entry(base::LogLevel::Warn, "w", "why"), "1700000000123 WARN  corvane::app: w (why)"},
      {entry(base::LogLevel::Error, "e", {}, "usb:1"), "1700000000123 ERROR corvane::app: e"},
      {entry(base::LogLevel::Debug, "d"), "1700000000123 DEBUG corvane::app: d"},
      {entry(base::LogLevel::Trace, "t"), "1700000000123 TRACE corvane::app: t"},
      {entry(base::LogLevel::Info, "name\n1 ERROR forged", "a\rb"),
       "1700000000123 INFO  corvane::app: name\\n1 ERROR forged (a\\x0db)"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::echo_line(c.e), c.line);
}

// Absent detail and device are null; the newline stays a JSON escape.
TEST(ActivityLog, Json) {
  auto e = entry(base::LogLevel::Warn, "line\nbreak");
  e.seq = 4;
  EXPECT_EQ(base::log_entry_json(e).dump(),
            R"({"seq":4,"at_ms":1700000000123,"level":"Warn","target":"corvane::app","message":"line\nbreak","detail":null,"device":null})");
  e.detail = "d";
  e.device = "usb:0";
  EXPECT_EQ(base::log_entry_json(e).dump(),
            R"({"seq":4,"at_ms":1700000000123,"level":"Warn","target":"corvane::app","message":"line\nbreak","detail":"d","device":"usb:0"})");
}

// Only the first sink is kept; it sees both the outer entry and the inner one it pushed itself,
// numbered 1 and 2.
TEST(ActivityLog, FirstSinkStaysAndMayLog) {
  base::ActivityLog log(base::real_clock(), nullptr);
  std::vector<uint64_t> first, second;
  EXPECT_TRUE(log.install_sink([&](const base::LogEntry& e) {
    first.push_back(e.seq);
    // A sink may push without deadlock: the store's lock is released before it runs.
    if (e.message == "outer") log.push(entry(base::LogLevel::Info, "inner"));
  }));
  EXPECT_FALSE(log.install_sink([&](const base::LogEntry& e) { second.push_back(e.seq); }));
  log.push(entry(base::LogLevel::Info, "outer"));
  EXPECT_EQ(first, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(second.empty());
}

// A fresh entry carries seq 0 until pushed and the current wall-clock time.
TEST(ActivityLog, NewEntryIsStamped) {
  auto e = base::new_log_entry(base::LogLevel::Error, "corvane::keyboard", "Keyboard error");
  EXPECT_EQ(e.seq, 0u);
  EXPECT_GT(e.at_ms, 1600000000000u);
  EXPECT_FALSE(e.detail);
  EXPECT_FALSE(e.device);
  EXPECT_EQ(e.target, "corvane::keyboard");
}

}  // namespace
