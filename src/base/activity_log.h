#pragma once
// The activity log: the program's in-memory record of what happened since it started.
//
// Every facade record that passes the filter and every user notice becomes a LogEntry. Entries are
// numbered from 1 and numbers are never reused; the ring keeps the newest 5000. Each new entry is
// also echoed as one line on standard error and handed to the sink (the interface's live feed).
//
// Echo line: "<at_ms> <LEVEL padded to 5> <target>: <message>[ (<detail>)]\n", message and detail
// with control characters escaped. JSON: {"seq","at_ms","level","target","message","detail","device"}
// in that order, absent optionals as null.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/sync.h"

namespace base {

enum class LogLevel : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "ERROR", "WARN", ... (standard error and exports) and "Error", "Warn", ... (JSON).
std::string_view level_word(LogLevel level);
std::string_view level_json_word(LogLevel level);

struct LogEntry {
  std::string target;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> device;
  uint64_t seq = 0;
  uint64_t at_ms = 0;
  LogLevel level = LogLevel::Info;
};

using LogSink = std::function<void(const LogEntry&)>;

// The echo line, without its line feed.
std::string echo_line(const LogEntry& entry);
json::Json log_entry_json(const LogEntry& entry);

class ActivityLog {
 public:
  static constexpr size_t kCapacity = 5000;

  struct Snapshot {
    uint64_t started_ms = 0;
    std::vector<LogEntry> entries;  // oldest first
  };

  // The process-wide store, created (and its start stamp taken) on first use and kept to the end.
  static ActivityLog& instance();

  // `echo` may be null (no echo); tests and benchmarks make their own stores.
  explicit ActivityLog(Clock& clock = real_clock(), std::FILE* echo = stderr, size_t capacity = kCapacity);
  ~ActivityLog() { delete sink_.load(); }
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Numbers, stores, echoes and forwards the entry, in that order. Never fails.
  void push(LogEntry entry);
  Snapshot snapshot();

  // Fills the sink slot once; a later sink is discarded. Returns whether this one was taken.
  [[nodiscard]] bool install_sink(LogSink sink);

 private:
  struct Ring {
    std::deque<LogEntry> entries;
    uint64_t next_seq = 1;
  };

  Mutex<Ring> ring_;
  const uint64_t started_ms_;
  std::FILE* echo_;
  const size_t capacity_;
  // Filled at most once and never freed, so pushes on other threads read it without a lock.
  std::atomic<const LogSink*> sink_{nullptr};
};

// A new entry stamped with the current time: seq 0, no detail, no device.
LogEntry new_log_entry(LogLevel level, std::string_view target, std::string_view message);
// Adds an entry to the process-wide log.
void push_log_entry(LogEntry entry);
// Adds a new entry, stamped now, with an optional detail.
void push_log_entry(LogLevel level, std::string_view target, std::string_view message,
                    std::optional<std::string> detail = std::nullopt);
[[nodiscard]] bool install_log_sink(LogSink sink);

}  // namespace base

template <>
struct base::json::DescribeEnum<base::LogLevel> {
  static constexpr std::string_view name = "LogLevel";
  static constexpr std::array variants = {
      std::pair{base::LogLevel::Error, std::string_view("Error")}, std::pair{base::LogLevel::Warn, std::string_view("Warn")},
      std::pair{base::LogLevel::Info, std::string_view("Info")}, std::pair{base::LogLevel::Debug, std::string_view("Debug")},
      std::pair{base::LogLevel::Trace, std::string_view("Trace")}};
};

template <>
struct base::json::Describe<base::LogEntry> {
  using E = base::LogEntry;
  static constexpr std::string_view name = "LogEntry";
  static constexpr auto fields = std::tuple{field("seq", &E::seq),       field("at_ms", &E::at_ms),
                                            field("level", &E::level),   field("target", &E::target),
                                            field("message", &E::message), field("detail", &E::detail),
                                            field("device", &E::device)};
};

template <>
struct base::json::Describe<base::ActivityLog::Snapshot> {
  using S = base::ActivityLog::Snapshot;
  static constexpr std::string_view name = "LogSnapshot";
  static constexpr auto fields = std::tuple{field("started_ms", &S::started_ms), field("entries", &S::entries)};
};
