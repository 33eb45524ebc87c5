// Fuzz entry: the battery store's readers of outside bytes, a summary file and a samples file
// (split into lines and read as the store reads them). Whatever parses must write back and read
// again as the same record, and a sample's text writer must give its tree writer's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/battery/battery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto session = corvane::read_session_text(text)) {
    auto again = corvane::read_session_text(corvane::serialize_session(*session));
    if (!again || *again != *session) std::abort();
  }
  for (const auto& sample : corvane::parse_samples_text(text)) {
    auto again = corvane::read_sample_line(corvane::serialize_sample(sample));
    if (!again || *again != sample) std::abort();
    // The live view's writer (straight to text) gives the same bytes as the tree.
    if (base::json::to_text(sample) != corvane::serialize_sample(sample)) std::abort();
  }
  auto halves = corvane::analyze_halves(corvane::parse_samples_text(text));
  (void)halves;
  return 0;
}
