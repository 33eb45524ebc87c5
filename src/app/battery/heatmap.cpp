/*
 * Keeps one heat-map record per layout revision as a JSON file and offers reading and saving it as
 * two commands on the blocking pool. heatmap_path builds the file name from the store directory
 * and both ids, and both command bodies use it, so a record saved for a pair of ids is the one
 * read back for that pair. The commands and clear_heatmaps all take HeatmapStore from the
 * application's state, so setup_heatmap has to register it before any of them runs.
 */
#include "app/battery/heatmap.h"

#include "app/common/files.h"
#include "app/vexa/vexa.h"
#include "base/atomic_write.h"
#include "base/json_file.h"
#include "base/log.h"

namespace corvane {
namespace {

constexpr std::string_view kLog = "corvane_lib::heatmap";

// Any failed read comes back from the reader as an empty result and becomes the default record:
// not enabled, with no layers. The page gets a record either way and never an error.
HeatmapRecord get_heatmap(const std::string& layout_id, const std::string& revision_id, const HeatmapStore& heatmaps) {
  auto path = heatmap_path(heatmaps.dir, layout_id, revision_id);
  return base::read_json_file_or_warn<HeatmapRecord>(path, kLog).value_or(HeatmapRecord{});
}

// Saves run on the blocking pool and may finish in any order: each is numbered where the page's call
// arrived, so a save that finishes late never replaces the record of a later call.
std::expected<void, std::string> put_heatmap(const std::string& layout_id, const std::string& revision_id,
                                             const HeatmapRecord& record, const HeatmapStore& heatmaps,
                                             const framework::Call& call) {
  auto path = heatmap_path(heatmaps.dir, layout_id, revision_id);
  auto saved = base::atomic_write(path, base::json::dump_compact(base::json::to_json(record)), base::FileMode::Normal,
                                  call.arrival());
  // The detailed error, with its path, goes only to the log. The page gets a fixed message.
  if (!saved) {
    base::warn(kLog, "failed to save {}: {}", path.string(), saved.error().text());
    return std::unexpected("Couldn't save the heat map");
  }
  return {};
}

}  // namespace

// Both ids go through safe_file_part before they form the file name, so neither is used raw as a
// path component.
std::filesystem::path heatmap_path(const std::filesystem::path& store_dir, std::string_view layout_id,
                                   std::string_view revision_id) {
  return store_dir / "heatmaps" / (safe_file_part(layout_id) + "-" + safe_file_part(revision_id) + ".json");
}

CommandRows heatmap_commands() {
  // One state binding serves both rows: each handler gets the registered HeatmapStore for its
  // store parameter.
  const State<HeatmapStore> store{"store"};
  CommandRows rows;
  rows.push_back(command<HeatmapRecord>("get_heatmap", Pool::Blocking, get_heatmap, Arg<std::string>{"layoutId"},
                                        Arg<std::string>{"revisionId"}, store));
  // CallRef{} fills put_heatmap's last parameter with the running call, whose arrival is handed to
  // the write.
  rows.push_back(command<void>("put_heatmap", Pool::Blocking, put_heatmap, Arg<std::string>{"layoutId"},
                               Arg<std::string>{"revisionId"}, Arg<HeatmapRecord>{"record"}, store, CallRef{}));
  return rows;
}

std::expected<void, std::string> setup_heatmap(const framework::App& app) {
  auto data = app.path().data_dir();
  // Without a data directory, setup fails with the path error's text and no store is registered.
  if (!data) return std::unexpected(data.error().text());
  app.emplace<HeatmapStore>(*data);
  return {};
}

void clear_heatmaps(const framework::App& app, std::vector<std::string>& failures) {
  // The outcome of removing the folder goes to record_failure under the label "heatmaps".
  record_failure(failures, "heatmaps", remove_tree(app.state<HeatmapStore>().dir / "heatmaps"));
}

}  // namespace corvane
