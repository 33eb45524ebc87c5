#include "app/heatmap.h"

namespace corvane {
namespace {

// One "_" per character that is not an ASCII letter or digit; a multi-byte character is one.
std::string file_part(std::string_view id) {
  std::string out;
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

base::json::Json heatmap_reply(const HeatmapRecord& record) { return base::json::to_json(record); }

CommandResult put_heatmap(std::string, std::string, HeatmapRecord, HeatmapStore&) { return unavailable("put_heatmap"); }

}  // namespace corvane
