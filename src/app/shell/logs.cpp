#include "app/shell/logs.h"

#include <cstdio>

#include <fmt/format.h>

namespace corvane {

const std::vector<base::LogDirective>& log_directives() {
  // Never destroyed, as the logger below: a thread may log while the process exits.
#ifdef CORVANE_BENCH_LOG_FILTER
  // A benchmark build that measures the cost of a chattier log; never the shipped program.
  static const auto* directives = new std::vector<base::LogDirective>(base::parse_log_directives(CORVANE_BENCH_LOG_FILTER));
#else
  static const auto* directives = new std::vector<base::LogDirective>(base::parse_log_directives(LOG_FILTER));
#endif
  return *directives;
}

bool AppLogger::enabled(base::Level level, std::string_view target) const {
  return base::directives_enabled(log_directives(), level, target);
}

void AppLogger::log(base::Level level, std::string_view target, std::string message) {
  if (!enabled(level, target)) return;
  base::LogEntry entry;
  entry.target = std::string(target);
  entry.message = std::move(message);
  entry.level = static_cast<base::LogLevel>(static_cast<uint8_t>(level) - 1);
  entry.at_ms = base::unix_ms(base::real_clock());
  base::push_log_entry(std::move(entry));
}

void install_logger() {
  base::ActivityLog::instance();
  // Never destroyed: a device thread still running as the process exits may log, and must not
  // reach a logger whose destructor already ran.
  static AppLogger* logger = new AppLogger;
  // The process's first logger stays (a second call; a probe's own), and so does its level.
  if (base::set_logger(*logger)) base::set_max_level(base::directives_max_level(log_directives()));
}

base::LogSink forward_log_entry(EmitFn emit) {
  return [emit = std::move(emit)](const base::LogEntry& entry) {
    auto sent = emit("log-entry", base::log_entry_json(entry));
    if (!sent) {
      std::string line = "failed to emit log-entry: " + sent.error() + "\n";
      (void)std::fwrite(line.data(), 1, line.size(), stderr);
    }
  };
}

void setup_logs(const framework::App& app) {
  // Once per process: a later application (tests build several) leaves the first sink in place.
  (void)base::install_log_sink(forward_log_entry(
      [app](std::string_view event, const base::json::Json& payload) -> std::expected<void, std::string> {
        auto sent = app.emit_json(event, payload);
        if (!sent) return std::unexpected(sent.error().text());
        return {};
      }));
  base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::app",
                                           fmt::format("Corvane {} started", app.context().package.version)));
}

}  // namespace corvane
