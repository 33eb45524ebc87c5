#pragma once
// Key pictures: SVG files on the service's static-asset origin, one per picture name and theme,
// served from a cache folder at once and refreshed behind the reply.
//
// A dark picture falls back to the light one ("dark" tries "dark" then "light"; "light" only
// itself), in the cache and on the service. A cache hit replies with the file and starts a refresh;
// when the refreshed picture differs from what the interface got, it is announced. Only a miss
// waits for the service.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/json.h"

namespace cvn::cloud {

// The payload of "key-icon-updated": the picture name and theme as asked, and the new SVG.
struct KeyIconUpdate {
  std::string icon;
  std::string theme;
  std::string svg;
};

struct KeyIconPlace {
  std::filesystem::path cache;  // the service cache folder
  std::string assets;           // the static-asset origin
  base::Clock* clock = &base::real_clock();
};

// {cache}/icons/{escaped name}-{candidate}.svg; the name keeps ASCII letters, digits, "_" and "-",
// every other byte becomes "~" and two lower-case hex digits.
std::filesystem::path icon_cache_path(const std::filesystem::path& cache, std::string_view icon,
                                      std::string_view candidate);

// Asks the service for each candidate of the theme in turn; the first SVG is cached under the
// candidate that answered and returned. Otherwise the user text of the last candidate's failure.
[[nodiscard]] std::expected<std::string, std::string> fetch_key_icon(const KeyIconPlace& place, std::string_view icon,
                                                                     std::string_view theme);

// Fetches again; the update to announce when the service's picture differs from `served`.
std::optional<KeyIconUpdate> refresh_key_icon(const KeyIconPlace& place, std::string_view icon, std::string_view theme,
                                              std::string_view served);

// Runs a refresh without waiting for it.
using StartRefresh = std::function<void(std::function<void()>)>;
using Announce = std::function<void(const KeyIconUpdate&)>;

// The picture's SVG text, or the error text.
[[nodiscard]] std::expected<std::string, std::string> get_key_icon(const KeyIconPlace& place, std::string_view icon,
                                                                   std::string_view theme, const StartRefresh& start,
                                                                   Announce announce);

}  // namespace cvn::cloud

template <>
struct base::json::Describe<cvn::cloud::KeyIconUpdate> {
  using U = cvn::cloud::KeyIconUpdate;
  static constexpr std::string_view name = "KeyIconUpdate";
  static constexpr auto fields = std::tuple{field("icon", &U::icon), field("theme", &U::theme), field("svg", &U::svg)};
};
