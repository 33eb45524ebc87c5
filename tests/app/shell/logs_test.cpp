/*
 * Checks three things: how log-filter directives are parsed and matched, what the application's
 * logger does with records, and how activity-log entries are forwarded as page events. The
 * application's own directive list is pinned by count and by chosen entries, then matched target
 * by target. A separate hand-written directive string shows the longest-match and tie rules. The
 * activity log is shared by the whole process, so the logger tests only look at entries added
 * after they start. One test runs in a child process so that the logger installed by earlier tests
 * cannot affect it.
 */
#include "app/shell/logs.h"

#include <gtest/gtest.h>

namespace {

using base::Level;

TEST(LogFilter, ParsedDirectives) {
  // Pins the filter string's length, so any edit to it forces the directive expectations below to
  // be checked again.
  EXPECT_EQ(corvane::LOG_FILTER.size(), 133u);
  const auto& d = corvane::log_directives();
  // The first directive, with an empty target, sets the default to Info for every target no other
  // directive names; the highest level over all nine is Debug.
  ASSERT_EQ(d.size(), 9u);
  EXPECT_EQ(d[0], (base::LogDirective{"", base::LevelFilter::Info}));
  EXPECT_EQ(d[1], (base::LogDirective{"dorn", base::LevelFilter::Debug}));
  EXPECT_EQ(d[8], (base::LogDirective{"dorn_wired", base::LevelFilter::Debug}));
  EXPECT_EQ(base::directives_max_level(d), base::LevelFilter::Debug);
}

TEST(LogFilter, PiecesThatDoNotParseAreSkipped) {
  // Trace: "WARN" has no '=' and becomes the default directive; "a= debug" is dropped (the space),
  // "c=loud" names no level, and the empty piece between commas is skipped; level names parse in
  // any case.
  auto d = base::parse_log_directives("WARN,a= debug,b=Trace,c=loud,,d=off");
  EXPECT_EQ(d, (std::vector<base::LogDirective>{{"", base::LevelFilter::Warn},
                                                {"b", base::LevelFilter::Trace},
                                                {"d", base::LevelFilter::Off}}));
}

TEST(LogFilter, TargetAndLevelDecide) {
  struct Case {
    const char* target;
    Level level;
    bool kept;
  };
  // Names match by whole path segment only: "dorn" covers "dorn" and "dorn::x" but not
  // "dorn_corex::hid", "dorn_core_x" or "dorn:x", since a single colon is no separator; unnamed
  // targets fall to the Info default.
  const Case cases[] = {
      {"dorn_core::hid", Level::Debug, true},
      {"corvane_lib::flash", Level::Debug, false},
      {"corvane_lib::flash", Level::Info, true},
      {"some_library", Level::Warn, true},
      {"dorn_wired::emberlok", Level::Debug, true},
      {"dorn_update::ble", Level::Trace, false},
      {"dorn", Level::Debug, true},
      {"dorn::x", Level::Debug, true},
      {"dorn_corex::hid", Level::Debug, false},
      {"dorn_core_x", Level::Debug, false},
      {"dorn:x", Level::Debug, false},
      {"dorn_core", Level::Debug, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(base::directives_enabled(corvane::log_directives(), c.level, c.target), c.kept);
  }
}

TEST(LogFilter, LongestNameDecidesAndLaterWinsTies) {
  // Trace for "a::b::c": both "a" and "a::b" match, the longer decides, and of its two entries the
  // later (warn) wins, so Warn passes and Info fails; "a::c" only matches "a=error".
  auto d = base::parse_log_directives("a=error,a::b=trace,a::b=warn");
  EXPECT_TRUE(base::directives_enabled(d, Level::Warn, "a::b::c"));
  EXPECT_FALSE(base::directives_enabled(d, Level::Info, "a::b::c"));
  EXPECT_FALSE(base::directives_enabled(d, Level::Warn, "a::c"));
  // No matching directive: Error to Info pass.
  EXPECT_TRUE(base::directives_enabled(d, Level::Info, "zzz"));
  // There is no default directive in this list, so the built-in fallback passes Error down to Info
  // and blocks Debug.
  EXPECT_FALSE(base::directives_enabled(d, Level::Debug, "zzz"));
}

// Records reach the activity log fully formatted, numbered one level lower; Trace never gets there.
TEST(AppLogger, RecordsBecomeEntries) {
  corvane::install_logger();
  // Earlier tests may already have logged, so only entries past `before` belong to this test.
  size_t before = base::ActivityLog::instance().snapshot().entries.size();
  // "{:#04x}" with 5 gives "0x05": the width of four includes the prefix.
  base::debug("dorn_core::hid", "opened {} at {:#04x}", "hidraw3", 5);
  // Debug is under the Info default for this target, and Trace is above the maximum level, so
  // neither of the next two records is kept.
  base::debug("corvane_lib::flash", "dropped");
  base::trace("dorn_core::hid", "dropped too");
  // Doubled braces are format escapes and come out as single braces.
  base::warn("corvane_lib::settings", "plain {{text}}");
  auto entries = base::ActivityLog::instance().snapshot().entries;
  ASSERT_EQ(entries.size(), before + 2);
  const auto& hid = entries[before];
  EXPECT_EQ(hid.target, "dorn_core::hid");
  EXPECT_EQ(hid.message, "opened hidraw3 at 0x05");
  EXPECT_EQ(hid.level, base::LogLevel::Debug);
  EXPECT_FALSE(hid.detail);
  EXPECT_EQ(entries[before + 1].message, "plain {text}");
  EXPECT_EQ(entries[before + 1].level, base::LogLevel::Warn);
}

// A process whose logger is already installed keeps it and its maximum level. (In a child process:
// the logger is process-wide and installed once.)
TEST(AppLogger, LeavesAnInstalledLoggerAndItsLevelAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: this one has its logger
  // The child exits with 0 only if the first logger and its Trace maximum both survive
  // install_logger.
  EXPECT_EXIT(
      {
        struct Probe final : base::Logger {
          bool enabled(base::Level, std::string_view) const override { return true; }
          // Accepts every record and counts it; the object is static so it outlives the block that
          // registers it.
          void log(base::Level, std::string_view, std::string) override { ++records; }
          int records = 0;
        };
        static Probe probe;
        if (!base::set_logger(probe)) std::_Exit(2);
        base::set_max_level(base::LevelFilter::Trace);
        corvane::install_logger();
        base::trace("corvane_lib::x", "still reaches the first logger");
        std::_Exit(base::max_level() == base::LevelFilter::Trace && probe.records == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ForwardLogEntry, EmitsLogEntryEvent) {
  std::string name, payload;
  // The callback receives the event name and JSON payload; it returns success so that the sink
  // sees no failure.
  auto sink = corvane::forward_log_entry([&](std::string_view event, const base::json::Json& j) -> std::expected<void, std::string> {
    name = event;
    payload = j.dump();
    return {};
  });
  base::LogEntry e;
  e.seq = 3;
  e.at_ms = 10;
  e.target = "corvane::app";
  e.message = "m";
  sink(e);
  EXPECT_EQ(name, "log-entry");
  // Fields left unset serialise with their defaults: level Info, detail and device null, in this
  // fixed key order.
  EXPECT_EQ(payload, R"({"seq":3,"at_ms":10,"level":"Info","target":"corvane::app","message":"m","detail":null,"device":null})");
}

}  // namespace
