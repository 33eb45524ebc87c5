/*
 * Maps each layout and revision pair to one JSON file under the store's heatmaps folder, and
 * builds the heat-map command rows. get_heatmap reads that file and falls back to a default record
 * (disabled, no layers) when reading fails. The store's directory comes from the data directory at
 * setup, and clear_heatmaps removes the whole folder.
 */
#include "app/heatmap.h"

#include "app/files.h"
#include "base/json_file.h"

namespace corvane {
namespace {

// One "_" per character that is not an ASCII letter or digit; a multi-byte character is one.
std::string file_part(std::string_view id) {
  std::string out;
  // Bytes are read as unsigned so the bit test works on bytes of 0x80 and above. For example,
  // "café" ends in 0xC3 0xA9: the lead byte 0xC3 gives one "_", and the continuation 0xA9 (top
  // bits 10) adds nothing, so the result is "caf_".
  for (unsigned char c : id) {
    bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (ascii_alnum)
      out.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80)  // continuation bytes belong to the character already replaced
      out.push_back('_');
  }
  return out;
}

}  // namespace

std::filesystem::path heatmap_path(const std::filesystem::path& store_dir, std::string_view layout_id,
                                   std::string_view revision_id) {
  return store_dir / "heatmaps" / (file_part(layout_id) + "-" + file_part(revision_id) + ".json");
}

CommandRows heatmap_commands() {
  const State<HeatmapStore> store{"store"};
  CommandRows rows;
  rows.push_back(command<HeatmapRecord>(
      "get_heatmap", Pool::Main,
      [](std::string layout_id, std::string revision_id, const HeatmapStore& heatmaps) {
        auto path = heatmap_path(heatmaps.dir, layout_id, revision_id);
        // Any read failure gives an empty, disabled record instead of an error reply.
        return base::read_json_file_or_warn<HeatmapRecord>(path, "corvane_lib::heatmap").value_or(HeatmapRecord{});
      },
      Arg<std::string>{"layoutId"}, Arg<std::string>{"revisionId"}, store));
  rows.push_back(command<void>(
      "put_heatmap", Pool::Main,
      [](std::string, std::string, HeatmapRecord, HeatmapStore&) { return unavailable("put_heatmap"); },
      Arg<std::string>{"layoutId"}, Arg<std::string>{"revisionId"}, Arg<HeatmapRecord>{"record"}, store));
  return rows;
}

std::expected<void, std::string> setup_heatmap(const framework::App& app) {
  auto data = app.path().data_dir();
  // Without a data directory, setup fails with the lookup's text and no store is placed.
  if (!data) return std::unexpected(data.error().text());
  app.emplace<HeatmapStore>(*data);
  return {};
}

void clear_heatmaps(const framework::App& app, std::vector<std::string>& failures) {
  // A failure is recorded under the label "heatmaps", and the other clear steps still run.
  record_failure(failures, "heatmaps", remove_tree(app.state<HeatmapStore>().dir / "heatmaps"));
}

}  // namespace corvane
