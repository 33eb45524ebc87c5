#pragma once
// Collects the log lines of the code under test ("LEVEL target message"), at every level.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace wired_test {

class LogCapture final : public base::Logger {
 public:
  static LogCapture& get() {
    // Never destroyed: a device thread may still log while the test program exits.
    static LogCapture* logger = [] {
      auto* made = new LogCapture;
      if (!base::set_logger(*made)) ADD_FAILURE() << "another logger was installed first";
      base::set_max_level(base::LevelFilter::Trace);
      return made;
    }();
    return *logger;
  }
  bool enabled(base::Level, std::string_view) const override { return true; }
  void log(base::Level level, std::string_view target, std::string message) override {
    static constexpr std::string_view kWords[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {} {}", kWords[static_cast<int>(level)], target, message));
  }
  // The lines logged since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace wired_test
