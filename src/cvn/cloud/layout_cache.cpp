/*
 * Loads one layout revision, first from a file under {cache}/layouts whose contents name the
 * requested ids, and otherwise from the service's production origin and then its staging origin. A
 * fetched reply is parsed before write_cache_file stores it, so only text that reads as a layout
 * reaches the cache. Only loads that reach the service push an activity-log entry.
 */
#include "cvn/cloud/layout_cache.h"

#include <fmt/format.h>

#include "base/activity_log.h"
#include "base/atomic_write.h"
#include "base/file.h"
#include "base/log.h"
#include "cvn/cloud/service.h"

namespace cvn::cloud {

namespace {

constexpr std::string_view kLogTarget = "corvane::vexa";

// The cached layout, when the file reads as the revision asked for.
std::optional<Layout> cached_layout(const std::filesystem::path& path, const LayoutRequest& request) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  auto layout = parse_layout(*text);
  if (!layout) return std::nullopt;
  // The ids are checked because layout_cache_path maps different ids to one name: "a-b" and "a_b"
  // both become "a_b", so the file may hold another layout.
  if (layout->hash_id != request.hash_id || layout->revision.hash_id != request.revision_id) return std::nullopt;
  return std::move(*layout);
}

std::expected<std::string, VexaError> query(std::string_view origin, const LayoutRequest& request, base::Clock& clock) {
  return query_layout(origin, request.token, request.hash_id, request.revision_id, request.geometry, clock);
}

}  // namespace

std::string safe_file_part(std::string_view text) {
  std::string out;
  // Bytes are read unsigned, so UTF-8 bytes compare above 0x7F. A lead byte, or an ASCII byte that
  // is not a letter or digit, emits "_". A continuation byte emits nothing, so "é-1" (C3 A9 2D 31)
  // gives "__1".
  for (unsigned char c : text) {
    bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (ascii_alnum)
      out.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80)  // continuation bytes belong to the character already replaced
      out.push_back('_');
  }
  return out;
}

std::filesystem::path layout_cache_path(const std::filesystem::path& cache, std::string_view hash_id,
                                        std::string_view revision_id) {
  return cache / "layouts" / (safe_file_part(hash_id) + "-" + safe_file_part(revision_id) + ".json");
}

void write_cache_file(const std::filesystem::path& target, std::string_view bytes) {
  if (auto written = base::atomic_write(target, bytes); !written)
    base::warn("corvane_lib::vexa", "failed to cache {}: {}", target.string(), written.error().text());
}

std::expected<Layout, std::string> load_layout(const LayoutRequest& request, const std::filesystem::path& cache,
                                               const LayoutOrigins& origins, base::Clock& clock) {
  const auto path = layout_cache_path(cache, request.hash_id, request.revision_id);
  if (auto cached = cached_layout(path, request)) {
    // A cached private layout is returned only when there is a token. Without one, the private
    // answer comes straight from the cache, with no service call and no log entry.
    if (request.token || !cached->privacy) return std::move(*cached);
    return std::unexpected(VexaError::private_layout().text());
  }

  const std::string description = fmt::format("layout {}, revision {}", request.hash_id, request.revision_id);
  auto outcome = query(origins.production, request, clock);
  // A Private answer from production is final. Any other production failure tries staging, whose
  // result replaces production's unless staging says only NoSuchRevision.
  if (!outcome && outcome.error().kind != VexaError::Kind::Private) {
    auto second = query(origins.staging, request, clock);
    if (second || second.error().kind != VexaError::Kind::NoSuchRevision) outcome = std::move(second);
  }

  std::expected<Layout, std::string> result = std::unexpected(std::string());
  if (outcome) {
    auto layout = parse_layout(*outcome);
    if (layout) {
      // The text is written only after it parses, so a reply that does not read leaves any
      // existing file alone. A failed write only warns, and the load still succeeds.
      write_cache_file(path, *outcome);
      result = std::move(*layout);
    } else {
      result = std::unexpected(VexaError::unexpected(layout.error().text()).text());
    }
  } else {
    result = std::unexpected(outcome.error().text());
  }

  if (result) {
    auto entry = base::new_log_entry(base::LogLevel::Info, kLogTarget, "Layout loaded from Vexa");
    entry.detail = description;
    base::push_log_entry(std::move(entry));
  } else {
    auto entry = base::new_log_entry(base::LogLevel::Error, kLogTarget, "Couldn't load the layout from Vexa");
    entry.detail = fmt::format("{}: {}", description, result.error());
    base::push_log_entry(std::move(entry));
  }
  return result;
}

}  // namespace cvn::cloud
