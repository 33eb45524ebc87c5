/*
 * Downloads the key-data document for this release and caches the raw text once it parses. When
 * the download fails, it logs a warning and falls back to the cached copy.
 */
#include "cvn/cloud/metadata.h"

#include <fmt/format.h>

#include "base/activity_log.h"
#include "base/file.h"
#include "cvn/cloud/layout_cache.h"
#include "cvn/cloud/service.h"

namespace cvn::cloud {

std::string release_text(std::string_view version) { return fmt::format("{}-linux", version); }

std::expected<Document, std::string> load_metadata(const std::filesystem::path& cache, std::string_view startup_data,
                                                   std::string_view version, base::Clock& clock) {
  const auto path = cache / "metadata.json";
  dorn::net::Request request;
  // Version "1.4.0" asks for "{startup_data}?release=1.4.0-linux".
  request.url = fmt::format("{}?release={}", startup_data, release_text(version));
  auto text = fetch_text(std::move(request), kMetadataCap, clock);
  if (text) {
    auto tables = read_key_data(*text);
    // A download that arrived but does not parse fails here, without trying the cache.
    if (!tables) return std::unexpected(VexaError::unexpected(tables.error().text()).text());
    write_cache_file(path, *text);
    return std::move(tables->document);
  }

  const std::string failure = text.error().text();
  auto entry = base::new_log_entry(base::LogLevel::Warn, "corvane::vexa", "Couldn't load the keycode list from Vexa");
  entry.detail = failure;
  base::push_log_entry(std::move(entry));
  // Offline: the last good download, if it still reads; its own trouble is not the user's news.
  if (auto cached = base::read_file(path)) {
    // A cache file that cannot be read or parsed is passed over, and the download's own error is
    // returned.
    if (auto tables = read_key_data(*cached)) return std::move(tables->document);
  }
  return std::unexpected(failure);
}

}  // namespace cvn::cloud
