#include "framework/state.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace framework::detail {

std::string demangle(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return mangled;
  std::string out(name);
  std::free(name);
  return out;
}

void missing_state(const std::string& type_path) {
  std::fprintf(stderr, "state() called before manage() for %s\n", type_path.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace framework::detail
