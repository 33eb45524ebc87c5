// Icon themes' index.theme files, as any installed theme may carry them, and the sizes of their
// folders against a wanted size.
//
// The input is the file. Invariants: folder and inherited theme names are non-empty, hold no comma
// and no space at either end; a folder's numbers lie within a quarter of int's range; a folder that
// matches a size and scale (scale 1 or more) is at distance 0 from it, for the size the catalogue
// asks for (64 at scale 1) and for the folder's own sizes and their neighbours.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "cvn/appwatch/icon_theme.h"

using namespace cvn::appwatch;

namespace {

bool name_ok(std::string_view name) {
  if (name.empty() || name.find(',') != std::string_view::npos) return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  return !space(name.front()) && !space(name.back());
}

bool number_ok(int n) { return n > INT_MIN / 4 && n < INT_MAX / 4; }

void check_size(const IconThemeFolder& folder, int want, int scale) {
  const bool matches = folder.matches(want, scale);
  const auto distance = folder.distance(want, scale);
  if (matches && scale >= 1) FUZZ_CHECK(distance == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const IconThemeIndex index = parse_icon_theme_index(text);
  for (const auto& name : index.inherits) FUZZ_CHECK(name_ok(name));
  for (const auto& folder : index.folders) {
    FUZZ_CHECK(name_ok(folder.name));
    FUZZ_CHECK(number_ok(folder.size) && number_ok(folder.scale) && number_ok(folder.min) && number_ok(folder.max) &&
               number_ok(folder.threshold));
    check_size(folder, 64, 1);
    if (folder.scale < 1 || folder.scale > 8) continue;
    for (int own : {folder.size, folder.min, folder.max, folder.size - folder.threshold, folder.size + folder.threshold})
      for (int want : {own - 1, own, own + 1})
        if (want > 0 && want <= 4096) check_size(folder, want, folder.scale);
  }
  return 0;
}
