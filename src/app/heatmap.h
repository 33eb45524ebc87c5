#pragma once
// Key-press heat maps, one file per layout revision under the data directory's "heatmaps" folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_result.h"
#include "base/json.h"

namespace corvane {

struct HeatmapStore {
  static constexpr std::string_view kTypePath = "corvane_lib::heatmap::HeatmapStore";
  std::filesystem::path dir;  // the application's data directory
};

struct Heatmap {
  std::vector<std::vector<uint64_t>> layers;  // press counts per layer, per key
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

// {"enabled": bool, "heatmap": {"layers": [[count, ...], ...]}}
base::json::Json heatmap_reply(const HeatmapRecord& record);

// Command body.
CommandResult put_heatmap(std::string layout_id, std::string revision_id, HeatmapRecord record, HeatmapStore& store);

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
