#pragma once
// Unicode text rules of desktop entries and window names (ICU underneath).
#include <string>
#include <string_view>

namespace cvn::appwatch {

// The Unicode lower-case mapping of the whole text (UTF-8 in and out; invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);
// `text` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);
// `text` without Unicode White_Space at its start, or at its end.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// `bytes` as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace cvn::appwatch
