// Fuzz entry: the import's reader of a chosen export file. Whatever it accepts must write back as
// an export that reads again as the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/battery/battery_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = corvane::read_export_text(text);
  if (!file) return 0;
  auto again = corvane::read_export_text(corvane::session_export_text(file->session, file->samples));
  if (!again || again->session != file->session || again->samples != file->samples) std::abort();
  return 0;
}
