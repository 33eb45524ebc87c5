#pragma once
// UTF-8 checking and repair, text in other character sets read into UTF-8, and the program's one
// trimming and lower-casing of text. Repair is as Unicode's "maximal subpart" rule (and Python's
// bytes.decode("utf-8", "replace")) defines it: overlong forms, surrogates and values past
// U+10FFFF are invalid, and each maximal invalid subsequence becomes one U+FFFD.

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

// The text without characters of Unicode's White_Space property at either end, at its start only,
// or at its end only; a maximal invalid subpart counts as a character that is not white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Unicode's full lower-case mapping of the whole text, Final_Sigma included (ICU's root locale):
// for names shown to people, and for matching what people type against them. A maximal invalid
// subpart becomes U+FFFD.
std::string lower_for_display(std::string_view text);

// A-Z as a-z and every other byte as it is, in any locale: for protocol tokens (charset names,
// header values, schemes), never for names shown to people.
std::string ascii_lower(std::string_view text);
// Whether the two are the same text once both are lower-cased as ascii_lower does.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace base
