#pragma once
// The end of a program that cannot go on: a broken invariant or a failed start.

#include <string_view>

namespace base {

// Writes `message` and a line feed to standard error, flushes it and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace base
