#pragma once
// The process-wide logging facade.
//
// Code logs `base::info(kLog, "format {}", args...)` with a target naming its module
// ("dorn_core::hid", "corvane_lib::settings"). Records above the facade's maximum level are dropped
// before anything is formatted; the rest go to the one installed Logger, which decides per target.
// Before a logger is installed records go nowhere.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <optional>

#include <fmt/format.h>

namespace base {

// A record's severity; the values match LevelFilter's.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(Level level, std::string_view target, std::string message) = 0;
  virtual void flush() {}
};

// Installs the logger once; a later call leaves the first in place and returns false.
[[nodiscard]] bool set_logger(Logger& logger);
void set_max_level(LevelFilter level);
LevelFilter max_level();

bool log_enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (static_cast<uint8_t>(level) > static_cast<uint8_t>(max_level())) return;
  log(level, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

// One piece of a filter string such as "info,dorn=debug": a target name (empty: every target)
// and the most verbose level it lets through.
struct LogDirective {
  std::string name;
  LevelFilter level;

  bool operator==(const LogDirective&) const = default;
};

// Splits at ","; "name=level" or a bare level; level words in any letter case; a piece whose level
// does not parse (spaces included) is skipped.
std::vector<LogDirective> parse_log_directives(std::string_view filter);

// The longest matching name decides (the later one on a tie). A name matches the target itself and
// targets that continue it with "::". Without a match, Error to Info pass.
bool directives_enabled(const std::vector<LogDirective>& directives, Level level, std::string_view target);

// The most verbose level of the list (Off for an empty list).
LevelFilter directives_max_level(const std::vector<LogDirective>& directives);

}  // namespace base
