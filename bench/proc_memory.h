#pragma once
// The process's own memory figures from /proc, for benchmarks that measure a peak.
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

// A "Vm…:" line of /proc/self/status in KiB; 0 when absent.
inline size_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

// Starts a new peak: VmHWM falls back to the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
