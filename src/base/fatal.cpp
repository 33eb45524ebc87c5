/*
 * Writes a message to standard error, flushes it and aborts the process.
 */
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
