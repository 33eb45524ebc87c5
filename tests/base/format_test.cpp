#include "base/format.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/utf8.h"

namespace {

using namespace std::chrono_literals;

TEST(Format, DebugForms) {
  struct Case {
    std::string got, expected;
  };
  const Case cases[] = {
      {base::debug(15s), "15s"},
      {base::debug(500ms), "500ms"},
      {base::debug(1500ms), "1.5s"},
      {base::debug(250us), "250µs"},
      {base::debug(1250us), "1.25ms"},
      {base::debug(12ns), "12ns"},
      {base::debug(0ns), "0ns"},
      {base::debug(std::string_view("a\"b\\c\n\t\x01")), "\"a\\\"b\\\\c\\n\\t\\u{1}\""},
      {base::debug(std::optional<int>(3)), "Some(3)"},
      {base::debug(std::optional<std::string>("x")), "Some(\"x\")"},
      {base::debug(std::optional<int>()), "None"},
      {fmt::format("{:#04x}", 5), "0x05"},
      {base::IoError{13}.text(), "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, EscapeControl) {
  EXPECT_EQ(base::escape_control("a\nb\r\tc\x1b[0m\x7f\xc3\xa9"), "a\\nb\\x0d\\x09c\\x1b[0m\x7f\xc3\xa9");
}

}  // namespace

namespace {

// Each case as Python's bytes.decode("utf-8", "replace") gives it.
TEST(Utf8, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string lossy;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"truncated three-byte character", "\xE2\x82", r},
      {"truncated then ascii", "\xE2\x82x", r + "x"},
      {"overlong two-byte form", "\xC0\x80", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lone continuation", "a\x80" "b", "a" + r + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(base::utf8_valid(c.bytes), c.bytes == c.lossy);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"  abc \n", "abc"},
               {"\t\r\n ", ""},
               {"\xE3\x80\x80x y\xC2\xA0", "x y"},  // ideographic and no-break spaces
               {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},  // a zero-width space is not white space
               {"\xFF a \xFF", "\xFF a \xFF"}};
  for (const auto& c : cases) EXPECT_EQ(base::trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
