#include "base/format.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
      // NUL, DEL and the other control characters escaped, so that no message carries one raw.
      {base::debug(std::string_view("\0\r\x1b\x7f\xc3\xa9", 6)), "\"\\0\\r\\u{1b}\\u{7f}\xc3\xa9\""},
      {base::debug(std::optional<int>(3)), "Some(3)"},
      {base::debug(std::optional<std::string>("x")), "Some(\"x\")"},
      {base::debug(std::optional<int>()), "None"},
      {fmt::format("{:#04x}", 5), "0x05"},
      {base::IoError{13}.text(), "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, HexText) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string_view hex;
  } cases[] = {{{}, ""},
               {{0x00, 0xAB, 0x0F}, "00ab0f"},
               {{0x00, 0x0a, 0xff, 0x10, 0x01, 0xab, 0xcd, 0xef}, "000aff1001abcdef"},
               // A Bluetooth UUID's 16 bytes, most significant first.
               {{0x8d, 0x53, 0xdc, 0x1d, 0x1d, 0xb7, 0x4c, 0xd3, 0x86, 0x8b, 0x8a, 0x52, 0x74, 0x60, 0xaa, 0x84},
                "8d53dc1d1db74cd3868b8a527460aa84"},
               {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "00000000000000000000000000000001"}};
  for (const auto& c : cases) EXPECT_EQ(base::hex_text(c.bytes), c.hex);
}

TEST(Format, EscapeControl) {
  EXPECT_EQ(base::escape_control("a\nb\r\tc\x1b[0m\x7f\xc3\xa9"), "a\\nb\\x0d\\x09c\\x1b[0m\x7f\xc3\xa9");
}

// Device bytes: everything but printable ASCII escaped, a line feed, DEL and UTF-8 too.
TEST(Format, EscapeBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string_view text;
  } cases[] = {{{}, ""},
               {{'a', 0x0A, 0x7F, ' '}, "a\\x0a\\x7f "},
               {{0x00, 0x1f, ' ', '~', 0x80, 0xc3, 0xa9, 0xff}, "\\x00\\x1f ~\\x80\\xc3\\xa9\\xff"},
               {{'\\', 'x', '4', '1'}, "\\x41"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::escape_bytes(c.bytes), c.text);
  }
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
    std::string_view in, out, start, end;
  } cases[] = {
      {"  abc \n", "abc", "abc \n", "  abc"},
      {"\t\r\n ", "", "", ""},
      // ideographic and no-break spaces
      {"\xE3\x80\x80x y\xC2\xA0", "x y", "x y\xC2\xA0", "\xE3\x80\x80x y"},
      // next line and line separator
      {"\xE2\x80\xA8" "a\xC2\x85", "a", "a\xC2\x85", "\xE2\x80\xA8" "a"},
      // a zero-width space is not white space
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},
      {"\xFF a \xFF", "\xFF a \xFF", "\xFF a \xFF", "\xFF a \xFF"},
      // Bytes that are not UTF-8 are no white space, even where their bits would spell one: an
      // overlong space, and a lead byte whose next byte is a space.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"\xC2 x \xC2", "\xC2 x \xC2", "\xC2 x \xC2", "\xC2 x \xC2"},
      {" x \xE3\x80", "x \xE3\x80", "x \xE3\x80", " x \xE3\x80"},  // a cut-off ideographic space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::trim_white_space(c.in), c.out) << c.in;
    EXPECT_EQ(base::trim_white_space_start(c.in), c.start) << c.in;
    EXPECT_EQ(base::trim_white_space_end(c.in), c.end) << c.in;
  }
}

// Names shown to people get Unicode's full lower-case mapping; protocol tokens only A-Z.
TEST(Utf8, LowerCase) {
  struct Case {
    std::string_view in, display, ascii;
  } cases[] = {
      {"Wireless PELLION 2", "wireless pellion 2", "wireless pellion 2"},
      {"\xC3\x89LAN", "\xC3\xA9lan", "\xC3\x89lan"},                          // É
      {"\xC4\xB0z", "i\xCC\x87z", "\xC4\xB0z"},                                // İ: i and a combining dot
      {"\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91", "\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1", "\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91"},  // final sigma
      {"\xFF" "A", "\xEF\xBF\xBD" "a", "\xFF" "a"},
      {"Text/HTML; Charset=\"UTF-8\"", "text/html; charset=\"utf-8\"", "text/html; charset=\"utf-8\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::lower_for_display(c.in), c.display) << c.in;
    EXPECT_EQ(base::ascii_lower(c.in), c.ascii) << c.in;
  }
}

// Protocol tokens compared without regard to A-Z's case: header names, log levels, schemes and hosts,
// percent-encoded dots. Nothing outside ASCII is folded.
TEST(Utf8, AsciiCaseInsensitiveEquality) {
  using Pair = std::pair<std::string_view, std::string_view>;
  const Pair same[] = {{"Content-Type", "content-type"}, {"AUTHORIZATION", "authorization"}, {"INFO", "info"},
                       {"Warn", "wArN"}, {"CorVane", "corvane"}, {"FLASH", "flash"}, {"%2E.", "%2e."}, {"", ""}};
  const Pair different[] = {{"info", "infos"},
                            {"%2f", "%2e"},
                            {"\xC3\x89", "\xC3\xA9"},  // É and é
                            {"[", "{"},                // 0x5B and 0x7B differ by the case bit only
                            {"@", "`"}};
  auto check = [](std::span<const Pair> pairs, bool equal) {
    for (const auto& [a, b] : pairs) {
      SCOPED_TRACE(std::string(a) + " ~ " + std::string(b));
      EXPECT_EQ(base::ascii_iequals(a, b), equal);
      EXPECT_EQ(base::ascii_iequals(b, a), equal);
    }
  };
  check(same, true);
  check(different, false);
}

}  // namespace
