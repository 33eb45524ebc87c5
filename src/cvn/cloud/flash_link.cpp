#include "cvn/cloud/flash_link.h"

#include <array>
#include <vector>
#include <utility>

#include "base/utf8.h"

namespace cvn::cloud {

namespace {

// The one table behind both slug() and geometry_from_slug(); a geometry without a row here gets an
// empty slug and no text parses to it.
constexpr std::array<std::pair<Geometry, std::string_view>, 7> kSlugs{{
    {Geometry::SkelmirQv, "skelmir-qv"},
    {Geometry::SkelmirQvSt, "skelmir-qv-st"},
    {Geometry::FennicQv, "fennic-qv"},
    {Geometry::Quarrender, "quarrender"},
    {Geometry::Pellion, "pellion"},
    {Geometry::WirelessPellion, "wireless-pellion"},
    {Geometry::Tarnwick, "tarnwick"},
}};

// ASCII only: any byte of 0x80 or above, so any multi-byte UTF-8 character, fails.
bool id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

FlashLinkError error(FlashLinkError::Kind kind, std::string_view key = {}) { return FlashLinkError{kind, std::string(key)}; }

}  // namespace

std::string_view slug(Geometry g) {
  for (const auto& [geometry, text] : kSlugs)
    if (geometry == g) return text;
  return {};
}

std::optional<Geometry> geometry_from_slug(std::string_view text) {
  for (const auto& [geometry, s] : kSlugs)
    if (s == text) return geometry;
  return std::nullopt;
}

std::string FlashLinkError::text() const {
  switch (kind) {
    case Kind::TooLong: return fmt::format("link is longer than {} characters", kMaxLinkBytes);
    case Kind::WrongScheme: return "not a corvane:// link";
    case Kind::WrongHost: return "not a corvane://flash link";
    case Kind::MalformedQuery: return "malformed query";
    case Kind::Missing: return fmt::format("no {}", key);
    case Kind::Repeated: return fmt::format("{} given more than once", key);
    case Kind::UnknownGeometry: return "unknown geometry";
    case Kind::Invalid: return fmt::format("invalid {}", key);
  }
  return {};
}

std::expected<std::string, FlashLinkError> check_link_id(std::optional<std::string_view> value, std::string_view key) {
  using K = FlashLinkError::Kind;
  if (!value) return std::unexpected(error(K::Missing, key));
  // Missing is checked before Invalid, so an absent key and an empty "layout=" report differently.
  if (value->empty() || value->size() > kMaxIdBytes) return std::unexpected(error(K::Invalid, key));
  for (unsigned char c : *value)
    if (!id_byte(c)) return std::unexpected(error(K::Invalid, key));
  return std::string(*value);
}

std::expected<FlashLink, FlashLinkError> parse_flash_link(std::string_view link) {
  using K = FlashLinkError::Kind;
  if (link.size() > kMaxLinkBytes) return std::unexpected(error(K::TooLong));
  size_t sep = link.find("://");
  if (sep != 7 || !base::ascii_iequals(link.substr(0, 7), "corvane")) return std::unexpected(error(K::WrongScheme));
  std::string_view rest = link.substr(sep + 3);
  // A '#' anywhere after the scheme fails the whole link instead of being cut off as a fragment.
  if (rest.find('#') != std::string_view::npos) return std::unexpected(error(K::MalformedQuery));
  size_t q = rest.find('?');
  std::string_view host = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  // Only one trailing '/' is dropped: "flash/" passes, "flash//" is WrongHost.
  if (host.ends_with('/')) host.remove_suffix(1);
  if (!base::ascii_iequals(host, "flash")) return std::unexpected(error(K::WrongHost));

  std::optional<std::string_view> layout, geometry, revision;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Empty pieces, from "&&", a leading or trailing '&' or no query, are skipped; a piece without
    // '=' fails, and an unknown key is ignored.
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return std::unexpected(error(K::MalformedQuery));
      std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
      std::optional<std::string_view>* slot = key == "layout"     ? &layout
                                              : key == "geometry" ? &geometry
                                              : key == "revision" ? &revision
                                                                  : nullptr;
      if (slot) {
        if (*slot) return std::unexpected(error(K::Repeated, key));
        *slot = value;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }

  // Geometry is checked before layout and revision, so a link wrong in several places reports the
  // first.
  if (!geometry) return std::unexpected(error(K::Missing, "geometry"));
  auto g = geometry_from_slug(*geometry);
  if (!g) return std::unexpected(error(K::UnknownGeometry));
  auto layout_id = check_link_id(layout, "layout");
  if (!layout_id) return std::unexpected(layout_id.error());
  auto revision_id = check_link_id(revision, "revision");
  if (!revision_id) return std::unexpected(revision_id.error());
  return FlashLink{std::move(*layout_id), std::move(*revision_id), *g};
}

std::optional<LayoutUrl> split_layout_url(std::string_view url, std::string_view configurator) {
  if (!url.starts_with(configurator) || !url.substr(configurator.size()).starts_with('/')) return std::nullopt;
  std::string_view rest = url.substr(configurator.size() + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string_view> segments;
  // At most four segments are kept, so anything past the revision is ignored.
  for (size_t at = 0; at <= rest.size() && segments.size() < 4;) {
    size_t slash = rest.find('/', at);
    if (slash == std::string_view::npos) slash = rest.size();
    segments.push_back(rest.substr(at, slash - at));
    at = slash + 1;
  }
  if (segments.size() < 3 || segments[1] != "layouts") return std::nullopt;
  // The slug is checked only as an id, not against known geometries; an empty segment from "//"
  // fails here.
  auto slug = check_link_id(segments[0], "geometry");
  auto layout = check_link_id(segments[2], "layout");
  if (!slug || !layout) return std::nullopt;
  std::optional<std::string> revision;
  // .../pellion/layouts/aBc12/latest gives no revision; .../aBc12/x9Y/extra gives x9Y.
  if (segments.size() > 3 && segments[3] != "latest") {
    auto checked = check_link_id(segments[3], "revision");
    if (!checked) return std::nullopt;
    revision = std::move(*checked);
  }
  return LayoutUrl{std::move(*slug), std::move(*layout), std::move(revision)};
}

}  // namespace cvn::cloud
