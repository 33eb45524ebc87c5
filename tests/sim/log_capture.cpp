/*
 * Keeps each log record as a formatted line under one mutex and wakes waiters after each append.
 * The single instance installs itself as the process logger on the first get(), so get must run
 * before any record should be caught. Each query takes the same lock, then copies or scans the
 * lines.
 */
#include "sim/log_capture.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace sim {

LogCapture& LogCapture::get() {
  // Never destroyed: a device thread may still log while the test program exits.
  static LogCapture* capture = [] {
    auto* made = new LogCapture;
    // A false return means some logger was installed first; aborting is better than a test that
    // silently captures nothing.
    if (!base::set_logger(*made)) std::abort();  // another logger came first: the test is wrong
    base::set_max_level(base::LevelFilter::Trace);
    return made;
  }();
  return *capture;
}

void LogCapture::log(base::Level level, std::string_view target, std::string message) {
  {
    std::lock_guard lock(mutex_);
    // The level is printed as its number, so an Error record for target "net" with message "up"
    // becomes "1 net up".
    lines_.push_back(fmt::format("{} {} {}", static_cast<int>(level), target, message));
  }
  // Notified after the lock is released, so a woken waiter does not at once block on the mutex
  // again.
  changed_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

size_t LogCapture::count_line(std::string_view line) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::ranges::count(lines_, line));
}

size_t LogCapture::count_starting(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::ranges::count_if(lines_, [&](const std::string& l) { return l.starts_with(prefix); }));
}

bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate scans every line, so a match logged before the call also counts; false comes
  // only when the timeout passes with no match.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace sim
