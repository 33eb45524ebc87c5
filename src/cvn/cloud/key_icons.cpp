/*
 * Serves key pictures, SVG files named by picture and theme, from a cache folder first and from
 * the service's asset origin otherwise. get_key_icon replies from the cache at once and hands a
 * refresh to the caller's starter; that refresh refetches through refresh_key_icon and announces
 * only a changed picture. On a miss, fetch_key_icon asks the service for each theme candidate and
 * caches the first SVG it gets.
 */
#include "cvn/cloud/key_icons.h"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/activity_log.h"
#include "base/file.h"
#include "base/utf8.h"
#include "cvn/cloud/layout_cache.h"
#include "cvn/cloud/service.h"

namespace cvn::cloud {

namespace {

// An unknown theme fails before any cache or network access.
std::expected<std::span<const std::string_view>, std::string> candidates(std::string_view theme) {
  static constexpr std::string_view kDark[] = {"dark", "light"};
  static constexpr std::string_view kLight[] = {"light"};
  if (theme == "dark") return std::span<const std::string_view>(kDark);
  if (theme == "light") return std::span<const std::string_view>(kLight);
  return std::unexpected(fmt::format("no such theme: {}", theme));
}

// One candidate from the service: the SVG text, or the failure.
std::expected<std::string, VexaError> fetch_candidate(const KeyIconPlace& place, std::string_view icon,
                                                      std::string_view candidate) {
  dorn::net::Request request;
  request.url = place.assets + "/" + dorn::net::encode_path_segment(fmt::format("{}-{}.svg", icon, candidate));
  auto text = fetch_text(std::move(request), kPictureCap, *place.clock);
  if (!text) return std::unexpected(std::move(text).error());
  // A reply counts as a picture only if it contains "<svg" somewhere; anything else is a failure
  // and lets the next candidate be tried.
  if (text->find("<svg") == std::string::npos) return std::unexpected(VexaError::unexpected("not an SVG"));
  return std::move(*text);
}

}  // namespace

std::filesystem::path icon_cache_path(const std::filesystem::path& cache, std::string_view icon,
                                      std::string_view candidate) {
  // '~' itself is escaped, so distinct names give distinct files: "a b" with "dark" becomes
  // icons/a~20b-dark.svg, and a '/' in a name cannot add a folder.
  std::string name;
  for (unsigned char c : icon) {
    bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (kept)
      name.push_back(static_cast<char>(c));
    else
      name += fmt::format("~{:02x}", c);
  }
  return cache / "icons" / fmt::format("{}-{}.svg", name, candidate);
}

std::expected<std::string, std::string> fetch_key_icon(const KeyIconPlace& place, std::string_view icon,
                                                       std::string_view theme) {
  auto tried = candidates(theme);
  if (!tried) return std::unexpected(std::move(tried).error());
  std::string last_failure;
  for (std::string_view candidate : *tried) {
    auto svg = fetch_candidate(place, icon, candidate);
    if (svg) {
      // A dark request answered by the light picture is cached under -light, where a later dark
      // lookup finds it as its fallback.
      write_cache_file(icon_cache_path(place.cache, icon, candidate), *svg);
      return std::move(*svg);
    }
    last_failure = svg.error().text();
  }
  return std::unexpected(std::move(last_failure));
}

std::optional<KeyIconUpdate> refresh_key_icon(const KeyIconPlace& place, std::string_view icon, std::string_view theme,
                                              std::string_view served) {
  auto svg = fetch_key_icon(place, icon, theme);
  // A failed refetch announces nothing; the cached reply stands.
  if (!svg || *svg == served) return std::nullopt;
  return KeyIconUpdate{std::string(icon), std::string(theme), std::move(*svg)};
}

std::expected<std::string, std::string> get_key_icon(const KeyIconPlace& place, std::string_view icon,
                                                     std::string_view theme, const StartRefresh& start,
                                                     Announce announce) {
  auto tried = candidates(theme);
  if (!tried) return std::unexpected(std::move(tried).error());
  for (std::string_view candidate : *tried) {
    auto text = base::read_file(icon_cache_path(place.cache, icon, candidate));
    // A missing or non-UTF-8 file counts as a miss for that candidate.
    if (!text || !base::utf8_valid(*text)) continue;
    // The captures copy icon, theme and text because the refresh may run after this call returns;
    // served is copied before the move below, so it holds the text sent. The copied place keeps
    // its clock pointer, which must outlive the refresh.
    start([place, icon = std::string(icon), theme = std::string(theme), served = *text,
           announce = std::move(announce)] {
      if (auto update = refresh_key_icon(place, icon, theme, served)) announce(*update);
    });
    return std::move(*text);
  }
  // A failure is logged as a warning and still returned to the caller.
  auto svg = fetch_key_icon(place, icon, theme);
  if (!svg) {
    auto entry = base::new_log_entry(base::LogLevel::Warn, "corvane::vexa", "Couldn't load a key picture from Vexa");
    entry.detail = fmt::format("{}: {}", icon, svg.error());
    base::push_log_entry(std::move(entry));
  }
  return svg;
}

}  // namespace cvn::cloud
