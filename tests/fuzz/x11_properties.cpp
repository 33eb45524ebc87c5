// Root-window and window property values as any X11 client or window manager may set them: the
// active window, the client list and WM_CLASS.
//
// The input's first byte is the property's format, the rest its value, copied into a buffer of
// exactly its size, so a read past the end is caught. Invariants: a window is read only from a
// 32-bit value holding a word, and is its first word; a window list exists exactly for a 32-bit
// value and holds its whole words in order; a WM_CLASS value gives two names, valid UTF-8, equal to
// the split names wherever those are UTF-8 already.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "cvn/appwatch/wm_class.h"

using namespace cvn::appwatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t format = data[0];
  auto exact = std::make_unique<uint8_t[]>(size - 1);
  std::copy(data + 1, data + size, exact.get());
  const std::span<const uint8_t> value(exact.get(), size - 1);

  const auto first = first_window(format, value);
  FUZZ_CHECK(first.has_value() == (format == 32 && value.size() >= 4));
  if (first) {
    uint32_t word;
    std::memcpy(&word, value.data(), 4);
    FUZZ_CHECK(*first == word);
  }

  const auto list = window_list(format, value);
  FUZZ_CHECK(list.has_value() == (format == 32));
  if (list) {
    FUZZ_CHECK(list->size() == value.size() / 4);
    for (size_t i = 0; i < list->size(); ++i) {
      uint32_t word;
      std::memcpy(&word, value.data() + 4 * i, 4);
      FUZZ_CHECK((*list)[i] == word);
    }
    if (first) FUZZ_CHECK(!list->empty() && list->front() == *first);
  }

  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  const auto names = wm_class_window(text);
  const auto split = split_wm_class(text);
  FUZZ_CHECK(names.size() == 2);
  FUZZ_CHECK(base::utf8_valid(names[0]) && base::utf8_valid(names[1]));
  if (base::utf8_valid(split.instance)) FUZZ_CHECK(names[0] == split.instance);
  if (base::utf8_valid(split.class_name)) FUZZ_CHECK(names[1] == split.class_name);
  return 0;
}
