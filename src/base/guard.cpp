#include "base/guard.h"

#include <cstdio>
#include <exception>

#include "base/log.h"

namespace base {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

void log_escaped_exception(std::string_view target, std::string_view what, std::string_view cause) noexcept {
  try {
    error(target, "{} failed: {}", what, cause);
  } catch (...) {
    // Even the log failed (no memory): standard error is all that is left.
    std::fputs("an exception escaped and could not be logged\n", stderr);
  }
}

}  // namespace base
