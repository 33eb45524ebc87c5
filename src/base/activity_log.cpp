/*
 * Formats log entries and runs the process-wide ActivityLog. push numbers and stores an entry
 * under the ring's lock, dropping the oldest when full, then echoes and forwards it outside the
 * lock. snapshot copies the ring under the same lock, and the sink slot is an atomic pointer that
 * install_sink fills once. The free functions build entries stamped with the real clock and push
 * them into the shared instance.
 */
#include "base/activity_log.h"

#include "base/format.h"

namespace base {

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only for a value outside the five named levels, such as one cast from a stray byte; it
  // then reads as INFO.
  return "INFO";
}

std::string_view level_json_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "Error";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Info: return "Info";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Trace: return "Trace";
  }
  return "Info";
}

std::string echo_line(const LogEntry& e) {
  // The level is left-aligned to five characters, so at_ms 42 at Warn begins "42 WARN  " and
  // targets line up across all five levels.
  std::string line = fmt::format("{} {:<5} {}: {}", e.at_ms, level_word(e.level), e.target, escape_control(e.message));
  if (e.detail) {
    line += " (";
    line += escape_control(*e.detail);
    line += ')';
  }
  return line;
}

json::Json log_entry_json(const LogEntry& e) { return json::to_json(e); }

ActivityLog& ActivityLog::instance() {
  // Never destroyed: a thread may push until the process is gone.
  static ActivityLog* log = new ActivityLog();
  return *log;
}

ActivityLog::ActivityLog(Clock& clock, std::FILE* echo, size_t capacity)
    : started_ms_(unix_ms(clock)), echo_(echo), capacity_(capacity) {}

void ActivityLog::push(LogEntry entry) {
  {
    auto ring = ring_.lock();
    // Numbering and storing share one lock, so seq follows the ring's order: after 5001 pushes
    // into a 5000-entry ring, it holds seq 2 to 5001.
    entry.seq = ring->next_seq++;
    if (ring->entries.size() >= capacity_) ring->entries.pop_front();
    ring->entries.push_back(entry);
  }
  // The echo and the sink run after the lock is released, so a slow sink or standard error does
  // not hold up other pushes or snapshots; entries from two threads may reach them in a different
  // order from their numbers.
  if (echo_) {
    std::string line = echo_line(entry);
    line += '\n';
    // A diagnostic copy: a closed or full standard error changes nothing for the store or the sink.
    (void)std::fwrite(line.data(), 1, line.size(), echo_);
  }
  // The acquire load pairs with install_sink's exchange, so the sink is fully built when a push
  // sees it.
  if (const LogSink* sink = sink_.load(std::memory_order_acquire)) (*sink)(entry);
}

ActivityLog::Snapshot ActivityLog::snapshot() {
  Snapshot out;
  out.started_ms = started_ms_;
  auto ring = ring_.lock();
  // The copy is taken under the lock and does not change with later pushes.
  out.entries.assign(ring->entries.begin(), ring->entries.end());
  return out;
}

bool ActivityLog::install_sink(LogSink sink) {
  // The sink is allocated before the exchange; when the slot is already filled, this copy is
  // deleted and the installed one stays.
  auto* fresh = new LogSink(std::move(sink));
  const LogSink* empty = nullptr;
  if (sink_.compare_exchange_strong(empty, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

LogEntry new_log_entry(LogLevel level, std::string_view target, std::string_view message) {
  LogEntry e;
  e.level = level;
  e.target = std::string(target);
  e.message = std::string(message);
  e.at_ms = unix_ms(real_clock());
  return e;
}

void push_log_entry(LogEntry entry) { ActivityLog::instance().push(std::move(entry)); }

void push_log_entry(LogLevel level, std::string_view target, std::string_view message,
                    std::optional<std::string> detail) {
  auto entry = new_log_entry(level, target, message);
  entry.detail = std::move(detail);
  push_log_entry(std::move(entry));
}
bool install_log_sink(LogSink sink) { return ActivityLog::instance().install_sink(std::move(sink)); }

}  // namespace base
