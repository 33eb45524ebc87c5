/*
 * Demangles type names for messages, and stops the program when a required state lookup finds
 * nothing.
 */
#include "framework/state.h"

#include <cxxabi.h>

#include <cstdlib>

#include "base/fatal.h"

namespace framework::detail {

std::string demangle(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Falls back to the mangled name; otherwise the malloc'd result is copied and then freed.
  if (status != 0 || name == nullptr) return mangled;
  std::string out(name);
  std::free(name);
  return out;
}

void missing_state(const std::string& type_path) { base::fatal("state() called before manage() for " + type_path); }

}  // namespace framework::detail
