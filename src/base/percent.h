#pragma once
// Percent-encoding, the program's one: each byte of a set becomes "%" and two upper-case hex digits
// ("%2F"); every other byte stays as it is. The set is the caller's, since what a text must encode
// depends on where in an address it goes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The bytes a percent-encoding writes as "%XX".
class PercentEncodeSet {
 public:
  // Every byte but RFC 3986's unreserved ones: the ASCII letters and digits, "-", ".", "_" and "~".
  static constexpr PercentEncodeSet all_but_unreserved() {
    PercentEncodeSet set;
    for (unsigned b = 0; b < 256; ++b) {
      const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                              b == '.' || b == '_' || b == '~';
      if (!unreserved) set.add(static_cast<uint8_t>(b));
    }
    return set;
  }
  // The URL Standard's C0 control percent-encode set: the bytes below 0x20 and above 0x7E (which
  // covers the UTF-8 of every code point outside ASCII).
  static constexpr PercentEncodeSet c0_control() {
    PercentEncodeSet set;
    for (unsigned b = 0; b < 256; ++b)
      if (b < 0x20 || b > 0x7E) set.add(static_cast<uint8_t>(b));
    return set;
  }

  // This set with the bytes of `more` in it too.
  constexpr PercentEncodeSet with(std::string_view more) const {
    PercentEncodeSet set = *this;
    for (char c : more) set.add(static_cast<uint8_t>(c));
    return set;
  }

  constexpr bool contains(uint8_t byte) const { return (bits_[byte >> 6] >> (byte & 63)) & 1; }

 private:
  constexpr void add(uint8_t byte) { bits_[byte >> 6] |= uint64_t{1} << (byte & 63); }

  std::array<uint64_t, 4> bits_{};
};

// For a value that must come through whole whatever it holds (a mailto subject, a path segment).
inline constexpr PercentEncodeSet kAllButUnreservedSet = PercentEncodeSet::all_but_unreserved();
// The URL Standard's sets for a URL's parts; the path set holds the query and fragment sets, and
// the userinfo set holds the path set.
inline constexpr PercentEncodeSet kC0ControlSet = PercentEncodeSet::c0_control();
inline constexpr PercentEncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr PercentEncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr PercentEncodeSet kPathSet = kQuerySet.with("?`{}");
inline constexpr PercentEncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]^|");

std::string percent_encode(std::string_view text, const PercentEncodeSet& set);
// The same, added to the end of `out`.
void append_percent_encoded(std::string& out, std::string_view text, const PercentEncodeSet& set);

}  // namespace base
