// WM_CLASS values as any X11 client may set them, split into instance and class name.
//
// Invariants: neither name holds a NUL byte; the instance name is the value up to its first NUL (the
// whole value without one, with an empty class name); the class name follows that NUL directly.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "cvn/appwatch/wm_class.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto names = cvn::appwatch::split_wm_class(value);
  FUZZ_CHECK(names.instance.find('\0') == std::string_view::npos);
  FUZZ_CHECK(names.class_name.find('\0') == std::string_view::npos);
  FUZZ_CHECK(value.starts_with(names.instance));
  if (names.instance.size() == value.size()) {
    FUZZ_CHECK(names.class_name.empty());
    return 0;
  }
  FUZZ_CHECK(value[names.instance.size()] == '\0');
  FUZZ_CHECK(value.substr(names.instance.size() + 1).starts_with(names.class_name));
  FUZZ_CHECK(names.class_name.data() == value.data() + names.instance.size() + 1);
  return 0;
}
