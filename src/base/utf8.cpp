#include "base/utf8.h"

#include <iconv.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Step {
  size_t length;  // bytes taken: the whole character, or the maximal invalid subpart
  bool valid;
};

Step next(std::span<const uint8_t> s, size_t i) {
  const uint8_t b = s[i];
  if (b < 0x80) return {1, true};
  int need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b == 0xE0) need = 2, lo = 0xA0;
  else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
  else if (b == 0xED) need = 2, hi = 0x9F;
  else if (b == 0xF0) need = 3, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) need = 3;
  else if (b == 0xF4) need = 3, hi = 0x8F;
  else return {1, false};
  size_t j = i + 1;
  int k = 0;
  for (; k < need && j < s.size(); ++k, ++j) {
    const uint8_t c = s[j];
    const bool ok = k == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
  }
  return {j - i, k == need};
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, size_t count) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  size_t i = 0;
  for (size_t taken = 0; taken < count && i < bytes.size(); ++taken) i += next(bytes, i).length;
  return text.substr(0, i);
}

bool utf8_valid(std::string_view text) {
  auto s = bytes_of(text);
  for (size_t i = 0; i < s.size();) {
    Step step = next(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::span<const uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Step step = next(s, i);
    if (step.valid)
      out.append(reinterpret_cast<const char*>(s.data() + i), step.length);
    else
      out += kReplacement;
    i += step.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view text) { return utf8_lossy(bytes_of(text)); }

namespace {

// Only a plain charset token goes to iconv_open: a name with a "//" suffix would change how iconv
// treats faults, and a long or odd one is no charset anyway.
bool plain_charset_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
  });
}

bool names_utf8(std::string_view name) {
  std::string folded;
  for (char c : name)
    if (c != '-' && c != '_') folded.push_back(c);
  return ascii_iequals(folded, "utf8");
}

// The size of the set's code unit in bytes (2 for UTF-16, 4 for UTF-32, else 1): how far a fault is
// passed over so that reading goes on at the next unit. Measured as what one more "A" adds to a
// text written in the set, which leaves out a byte-order mark or a shift sequence.
size_t code_unit(const std::string& charset) {
  iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return 1;
  auto written = [&](std::string text) -> size_t {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char out[32];
    char* in = text.data();
    size_t in_left = text.size();
    char* dst = out;
    size_t room = sizeof out;
    if (iconv(cd, &in, &in_left, &dst, &room) == static_cast<size_t>(-1)) return 0;
    if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) return 0;
    return sizeof out - room;
  };
  const size_t one = written("A"), two = written("AA");
  iconv_close(cd);
  return two > one && two - one <= 4 ? two - one : 1;
}

// One iconv conversion into a growing UTF-8 text.
class Converter {
 public:
  explicit Converter(iconv_t cd, size_t expected) : cd_(cd) { out_.resize(expected + 16); }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts until the input is used up (0) or a fault stops it (the errno); a null `in` flushes a
  // stateful set's pending output.
  int convert(char** in, size_t* in_left) {
    for (;;) {
      char* dst = out_.data() + used_;
      size_t room = out_.size() - used_;
      size_t rc = iconv(cd_, in, in_left, &dst, &room);
      used_ = static_cast<size_t>(dst - out_.data());
      if (rc != static_cast<size_t>(-1)) return 0;
      if (errno != E2BIG) return errno;
      out_.resize(out_.size() * 2);
    }
  }

  void append(std::string_view text) {
    if (out_.size() - used_ < text.size()) out_.resize(out_.size() * 2 + text.size());
    std::memcpy(out_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }

  std::string take() {
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  iconv_t cd_;
  std::string out_;
  size_t used_ = 0;
};

}  // namespace

std::string decode_text(std::string bytes, std::string_view charset) {
  if (plain_charset_name(charset) && !names_utf8(charset)) {
    const std::string name(charset);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      const size_t unit = code_unit(name);
      Converter converter(cd, bytes.size() + bytes.size() / 2);
      char* in = bytes.data();
      size_t left = bytes.size();
      while (left > 0) {
        int fault = converter.convert(&in, &left);
        if (fault == 0) break;
        // EILSEQ: the unit here begins no character of the set; pass over that one unit, so that
        // the next is read from its first byte. EINVAL: the input ends inside a character, which
        // is the last fault.
        converter.append(kReplacement);
        if (fault == EINVAL) break;
        const size_t skip = std::min(unit, left);
        in += skip;
        left -= skip;
      }
      converter.convert(nullptr, nullptr);
      return converter.take();
    }
  }
  if (utf8_valid(bytes)) return bytes;
  return utf8_lossy(bytes);
}

namespace {

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a valid step at `i`.
char32_t code_point(std::span<const uint8_t> s, size_t i, size_t length) {
  if (length == 1) return s[i];
  char32_t cp = s[i] & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  return cp;
}

// Whether the step at `i` is one white space character.
bool white_space_at(std::span<const uint8_t> s, size_t i, Step step) {
  return step.valid && is_white_space(code_point(s, i, step.length));
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
  auto s = bytes_of(text);
  size_t begin = 0;
  while (begin < s.size()) {
    Step step = next(s, begin);
    if (!white_space_at(s, begin, step)) break;
    begin += step.length;
  }
  return text.substr(begin);
}

std::string_view trim_white_space_end(std::string_view text) {
  auto s = bytes_of(text);
  size_t end = s.size();
  while (end > 0) {
    // White space is at most three bytes: the last character starts at one of the three bytes
    // before the end, and is white space only if a valid step from there ends exactly at the end.
    bool trimmed = false;
    for (size_t back = 1; back <= 3 && back <= end; ++back) {
      const size_t start = end - back;
      Step step = next(s.first(end), start);
      if (step.valid && start + step.length == end) {
        if (white_space_at(s, start, step)) {
          end = start;
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

namespace {

constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string lower_for_display(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace base
