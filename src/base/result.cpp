#include "base/result.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base {

std::string IoError::text() const {
  if (!message.empty()) return message;
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

IoError IoError::last() { return IoError{errno}; }

IoError IoError::not_regular_file() { return IoError{EINVAL, "not a regular file"}; }

}  // namespace base
