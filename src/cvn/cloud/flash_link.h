#pragma once
// corvane://flash links from the Vexa web site, and the keyboard geometries they name.
//
//   corvane://flash?geometry=pellion&layout=aBc12&revision=x9Y
//
// The scheme and host compare without regard to ASCII case, one "/" may follow the host, query keys
// come in any order and values are taken as they stand (no percent-decoding): ids are 1 to 64 of
// [A-Za-z0-9_-], so a percent-encoded id is simply invalid. Pure text work, no state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace cvn::cloud {

enum class Geometry : uint8_t {
  SkelmirQv = 0,
  SkelmirQvSt = 1,
  FennicQv = 2,
  Quarrender = 3,
  Pellion = 4,
  WirelessPellion = 5,
  Tarnwick = 6,
};

// The geometry's slug, also its text form wherever it is written out.
std::string_view slug(Geometry g);
// Exact, whole-text match against the slugs.
std::optional<Geometry> geometry_from_slug(std::string_view text);

struct FlashLink {
  std::string layout;
  std::string revision;
  Geometry geometry;

  bool operator==(const FlashLink&) const = default;
};

struct FlashLinkError {
  enum class Kind { TooLong, WrongScheme, WrongHost, MalformedQuery, Missing, Repeated, UnknownGeometry, Invalid };
  Kind kind;
  std::string key;  // Missing, Repeated, Invalid: "layout", "geometry" or "revision"

  bool operator==(const FlashLinkError&) const = default;
  std::string text() const;
};

inline constexpr size_t kMaxLinkBytes = 512;
inline constexpr size_t kMaxIdBytes = 64;

[[nodiscard]] std::expected<FlashLink, FlashLinkError> parse_flash_link(std::string_view link);

// A copy of `value` when it is 1 to 64 of [A-Za-z0-9_-]; else Missing (no value) or Invalid, with
// `key`. Also the check for ids put into a request address.
[[nodiscard]] std::expected<std::string, FlashLinkError> check_link_id(std::optional<std::string_view> value,
                                                                      std::string_view key);

}  // namespace cvn::cloud

template <>
struct fmt::formatter<cvn::cloud::FlashLinkError> : fmt::formatter<std::string_view> {
  auto format(const cvn::cloud::FlashLinkError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

namespace cvn::cloud {

// The parts of a layout link from the configurator's web site,
//   {configurator}/{slug}/layouts/{layout}[/{revision}[/...]]
// with the query and fragment dropped and every part a valid id; a revision "latest" is none.
struct LayoutUrl {
  std::string slug;
  std::string layout;
  std::optional<std::string> revision;

  bool operator==(const LayoutUrl&) const = default;
};

// `url` is already trimmed; `configurator` is the site's origin ("https://host"). No
// percent-decoding. None when the text is no such link.
[[nodiscard]] std::optional<LayoutUrl> split_layout_url(std::string_view url, std::string_view configurator);

}  // namespace cvn::cloud
