// niri's event-stream lines, as the compositor's socket hands them over, applied one after another.
//
// Invariants: a line that reports no change leaves the state as it was; window ids stay unique;
// applying a line a second time gives the same answer and the same state (every event sets what it
// names rather than adding to it).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "check.h"
#include "cvn/appwatch/niri_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  cvn::appwatch::NiriWindows state{.focused = 1, .windows = {{1, "a"}, {2, "b"}}};
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl == std::string_view::npos ? input.size() : nl + 1);
    input.remove_prefix(line.size());
    auto before = state;
    bool changed = cvn::appwatch::apply_niri_line(state, line);
    if (!changed) FUZZ_CHECK(state == before);
    std::set<uint64_t> ids;
    for (const auto& w : state.windows) FUZZ_CHECK(ids.insert(w.id).second);
    auto once = state;
    FUZZ_CHECK(cvn::appwatch::apply_niri_line(state, line) == changed);
    FUZZ_CHECK(state == once);
  }
  return 0;
}
