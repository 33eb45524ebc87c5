#pragma once
// UTF-8 checking and repair, and text in other character sets read into UTF-8. Repair is as
// Unicode's "maximal subpart" rule (and Python's bytes.decode("utf-8", "replace")) defines it:
// overlong forms, surrogates and values past U+10FFFF are invalid, and each maximal invalid
// subsequence becomes one U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

bool utf8_valid(std::string_view text);

// The text with every maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
std::string utf8_lossy(std::string_view text);

// The first `count` characters of `text` (the whole text when it is shorter); a maximal invalid
// subpart counts as one character and a character is never cut.
std::string_view utf8_prefix(std::string_view text, size_t count);

// `bytes` read in the character set named `charset` (a content type's charset parameter; any name
// glibc's iconv knows, in any case) and written as UTF-8: a byte that begins no character of that
// set, or a character cut off at the end, becomes U+FFFD. Without a name, with a UTF-8 name or with
// a name iconv does not know, the bytes are taken as UTF-8 and repaired as utf8_lossy does.
std::string decode_text(std::string bytes, std::string_view charset);

// The text without characters of Unicode's White_Space property at either end; bytes that are not
// UTF-8 count as other characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
