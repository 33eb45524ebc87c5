#pragma once
// The service cache on disk and the loading of a layout revision through it.
//
// A revision, once fetched, is kept as "layouts/{hashId}-{revisionId}.json" (each part made safe
// for a file name) and later loads read that file instead of asking the service. The file name is
// lossy ("ab-c" and "ab_c" share one), so a cached layout answers only when the ids inside it are
// the ones asked for; and a fetched text is cached only once it reads as a layout, so an
// unreadable reply never overwrites a good file.
//
// Without a usable cache file the service is asked at the production origin, then at staging
// (whatever the staging switch says): a layout or the private answer from production is final;
// otherwise staging's outcome is, except that staging not knowing the revision leaves production's
// error. Every service load adds one activity-log entry.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/sync.h"
#include "cvn/cloud/layout.h"

namespace cvn::cloud {

// Every character (not byte) that is not an ASCII letter or digit becomes one "_".
std::string safe_file_part(std::string_view text);

// {cache}/layouts/{safe hashId}-{safe revisionId}.json
std::filesystem::path layout_cache_path(const std::filesystem::path& cache, std::string_view hash_id,
                                        std::string_view revision_id);

// Replaces `target` in one step through its "json.tmp" sibling, creating its folders. Never fails
// its caller: a failure is logged as the warning "failed to cache {path}: {cause}".
void write_cache_file(const std::filesystem::path& target, std::string_view bytes);

struct LayoutRequest {
  std::optional<std::string> token;  // the sign-in token, none while signed out
  std::string hash_id;
  std::string revision_id;
  std::string geometry;
};

struct LayoutOrigins {
  std::string production;
  std::string staging;
};

// The layout, or the user text of the service error (compare it with the private text, not a kind).
[[nodiscard]] std::expected<Layout, std::string> load_layout(const LayoutRequest& request,
                                                             const std::filesystem::path& cache,
                                                             const LayoutOrigins& origins,
                                                             base::Clock& clock = base::real_clock());

// The application's record of the layouts whose last load ended with the private answer (their
// hashIds). The layout command keeps it; the smart layers leave a keyboard running one of them alone.
// Each user holds the mutex for one set operation.
struct PrivateLayouts {
  base::Mutex<std::set<std::string>> ids;
};

}  // namespace cvn::cloud
