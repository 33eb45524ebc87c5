// Deep-link arguments of a launch: which command lines carry a link of the program's scheme.
//
// The input is split at NUL bytes into arguments. Invariants: a link is the one argument after the
// program path, unchanged; its scheme is in the scheme alphabet and names "corvane" in any case.
// Each argument read as a URL: a serialised URL reads back as itself, and serialises to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "framework/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv{"corvane"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  argv.push_back(current);

  for (const auto& arg : argv) {
    std::string scheme = framework::link_scheme(arg);
    for (char c : scheme)
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
  }
  for (const auto& arg : argv) {
    auto once = framework::serialize_url(arg);
    if (!once) continue;
    auto twice = framework::serialize_url(*once);
    FUZZ_CHECK(twice.has_value() && *twice == *once);
  }
  auto link = framework::link_argument(argv, {"corvane"});
  if (link) {
    FUZZ_CHECK(argv.size() == 2 && *link == argv[1]);
    FUZZ_CHECK(framework::link_scheme(*link) == "corvane");
    FUZZ_CHECK(link->size() >= 8 && (*link)[7] == ':');
  }
  return 0;
}
