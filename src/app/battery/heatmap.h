#pragma once
// Key-press heat maps, one file per layout revision under the data directory's "heatmaps" folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/command_result.h"
#include "base/json.h"
#include "framework/app.h"

namespace corvane {

struct HeatmapStore {
  static constexpr std::string_view kTypePath = "corvane_lib::heatmap::HeatmapStore";
  std::filesystem::path dir;  // the application's data directory
};

struct Heatmap {
  std::vector<std::vector<uint32_t>> layers;  // press counts per layer, per key
};

// A heat-map file: {"enabled": bool, "heatmap": {...}} or [enabled, heatmap].
struct HeatmapRecord {
  bool enabled = false;
  Heatmap heatmap;
};

// store/heatmaps/{layout}-{revision}.json, every character of the ids that is not an ASCII letter
// or digit replaced by one "_".
std::filesystem::path heatmap_path(const std::filesystem::path& store_dir, std::string_view layout_id,
                                   std::string_view revision_id);

// get_heatmap ({"enabled": bool, "heatmap": {"layers": [[count, ...], ...]}}; an unreadable or
// missing file gives the default record), put_heatmap.
CommandRows heatmap_commands();

// Setup step: registers `HeatmapStore` in the data directory.
std::expected<void, std::string> setup_heatmap(const framework::App& app);

// Clear step "heatmaps": the data directory's "heatmaps" folder.
void clear_heatmaps(const framework::App& app, std::vector<std::string>& failures);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::Heatmap> {
  static constexpr std::string_view name = "Heatmap";
  static constexpr auto fields = std::tuple{field("layers", &corvane::Heatmap::layers)};
};

template <>
struct base::json::Describe<corvane::HeatmapRecord> {
  static constexpr std::string_view name = "HeatmapRecord";
  static constexpr auto fields = std::tuple{field("enabled", &corvane::HeatmapRecord::enabled),
                                            field("heatmap", &corvane::HeatmapRecord::heatmap)};
};
