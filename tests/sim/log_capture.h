#pragma once
// Keeps every log record of the test process (installed once, at Trace), so tests can wait for a
// record or count them.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace sim {

class LogCapture final : public base::Logger {
 public:
  static LogCapture& get();
  bool enabled(base::Level, std::string_view) const override { return true; }
  void log(base::Level level, std::string_view target, std::string message) override;
  // "LEVEL target message" lines, LEVEL as its number (1 Error .. 5 Trace).
  std::vector<std::string> lines() const;
  // Lines containing `needle`.
  size_t count(std::string_view needle) const;
  // Lines that are exactly `line`, and lines that begin with `prefix`: for assertions on whole
  // "LEVEL target message" lines.
  size_t count_line(std::string_view line) const;
  size_t count_starting(std::string_view prefix) const;
  // Waits (real time, bounded) until a line contains `needle`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace sim
