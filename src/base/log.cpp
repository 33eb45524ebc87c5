/*
 * A process-wide logging facade built on two globals: the installed Logger, which can be set only
 * once, and a numeric ceiling level. Every call first compares the record's level with that
 * ceiling, so records above it cost no more than one relaxed load. Records that pass go to the
 * installed logger, if there is one. Filter strings such as "info,dorn=debug" are parsed into
 * LogDirective lists, which a Logger can consult through directives_enabled and turn into a
 * ceiling with directives_max_level.
 */
#include "base/log.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/utf8.h"

namespace base {
namespace {

// Read with acquire, so a logger's setup, done before set_logger, is visible to any thread that
// sees its pointer.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(LevelFilter::Off)};

std::optional<LevelFilter> parse_level(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> words{{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  for (const auto& [w, level] : words)
    if (ascii_iequals(w, word)) return level;
  return std::nullopt;
}

// An empty name matches every target; "dorn" matches "dorn" and "dorn::hid" but not "dornx", since
// a longer target must continue with "::".
bool name_matches(std::string_view name, std::string_view target) {
  if (name.empty()) return true;
  if (!target.starts_with(name)) return false;
  return target.size() == name.size() || target.substr(name.size()).starts_with("::");
}

}  // namespace

bool set_logger(Logger& logger) {
  Logger* expected = nullptr;
  return g_logger.compare_exchange_strong(expected, &logger);
}

void set_max_level(LevelFilter level) { g_max_level.store(static_cast<uint8_t>(level)); }
LevelFilter max_level() { return static_cast<LevelFilter>(g_max_level.load(std::memory_order_relaxed)); }

bool log_enabled(Level level, std::string_view target) {
  // Levels compare as numbers, the more verbose the higher, so Debug (4) is dropped under an Info
  // (3) ceiling.
  if (static_cast<uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && logger->enabled(level, target);
}

void log(Level level, std::string_view target, std::string message) {
  if (static_cast<uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->log(level, target, std::move(message));
}

std::vector<LogDirective> parse_log_directives(std::string_view filter) {
  std::vector<LogDirective> out;
  size_t start = 0;
  // The `<=` lets an empty filter or a trailing comma yield one empty piece, which parse_level
  // rejects, so it adds nothing.
  while (start <= filter.size()) {
    size_t comma = filter.find(',', start);
    std::string_view piece = filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view name, word = piece;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      word = piece.substr(eq + 1);
    }
    if (auto level = parse_level(word)) out.push_back({std::string(name), *level});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool directives_enabled(const std::vector<LogDirective>& directives, Level level, std::string_view target) {
  const LogDirective* decider = nullptr;
  for (const LogDirective& d : directives)
    if (name_matches(d.name, target) && (!decider || d.name.size() >= decider->name.size())) decider = &d;
  auto allowed = decider ? decider->level : LevelFilter::Info;
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(allowed);
}

LevelFilter directives_max_level(const std::vector<LogDirective>& directives) {
  // Starting at 0, the value of Off, makes an empty list yield Off.
  uint8_t top = 0;
  for (const LogDirective& d : directives) top = std::max(top, static_cast<uint8_t>(d.level));
  return static_cast<LevelFilter>(top);
}

}  // namespace base
