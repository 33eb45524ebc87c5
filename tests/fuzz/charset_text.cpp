// Reply bodies read in the charset their content type names.
//
// The first byte picks the charset name, the rest is the body. Invariants: the text is valid UTF-8;
// in a one-byte set every byte becomes exactly one character (itself or U+FFFD); a text that is
// already valid UTF-8 comes back unchanged under a name iconv does not know.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"

namespace {

struct Charset {
  std::string_view name;
  bool one_byte;
};

constexpr Charset kCharsets[] = {
    {"", false},          {"utf-8", false},     {"ISO-8859-1", true}, {"windows-1252", true},
    {"us-ascii", true},   {"KOI8-R", true},     {"Shift_JIS", false}, {"EUC-JP", false},
    {"ISO-2022-JP", false}, {"GB18030", false}, {"UTF-16", false},    {"utf-16le", false},
    {"UTF-32BE", false},  {"UTF-7", false},     {"x-unknown", false}, {"latin1//IGNORE", false},
};

size_t characters(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Charset& charset = kCharsets[data[0] % std::size(kCharsets)];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text = base::decode_text(body, charset.name);
  FUZZ_CHECK(base::utf8_valid(text));
  if (charset.one_byte) FUZZ_CHECK(characters(text) == body.size());
  if (charset.name == "x-unknown" && base::utf8_valid(body)) FUZZ_CHECK(text == body);
  return 0;
}
