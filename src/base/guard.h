#pragma once
// The border no exception crosses: a thread's entry, a pool task, a GTK or WebKit signal handler.
//
//   base::guarded(kLog, "thread cvn-usb-watch", [&] { watch(); });
//
// An exception that escapes `fn` is logged as an Error under `target` ("{what} failed: {cause}")
// and goes no further, so a fault in one piece of work never ends the program.

#include <string>
#include <string_view>
#include <utility>

namespace base {

// The description of the exception being handled: what() of a std::exception, else a fixed text.
// Call only inside a catch block.
std::string current_exception_text();

// Logs "{what} failed: {cause}" as an Error under `target`. Never throws.
void log_escaped_exception(std::string_view target, std::string_view what, std::string_view cause) noexcept;

// Runs `fn`; true when it returned, false when it threw (and the exception was logged).
template <class Fn>
bool guarded(std::string_view target, std::string_view what, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (...) {
    std::string cause;
    try {
      cause = current_exception_text();
    } catch (...) {
    }
    log_escaped_exception(target, what, cause);
    return false;
  }
}

}  // namespace base
