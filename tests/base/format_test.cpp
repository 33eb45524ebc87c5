#include "base/format.h"

#include <gtest/gtest.h>

#include "base/result.h"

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
