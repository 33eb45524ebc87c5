#pragma once
// The cloud configurator client's states: the service cache folder and the layouts known to be
// private.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/command_result.h"
#include "app/common/events.h"
#include "base/json.h"
#include "base/sync.h"
#include "cvn/cloud/firmware_download.h"
#include "cvn/cloud/key_data.h"
#include "cvn/cloud/layout_cache.h"
#include "framework/app.h"
#include "framework/ts_types.h"

namespace corvane {

struct AccountStore;
struct FlashRun;

// The service cache folder: "layouts", "icons", "metadata.json" (and its temporary sibling).
struct Cache {
  static constexpr std::string_view kTypePath = "corvane_lib::vexa::Cache";
  std::filesystem::path dir;
};

// A newer revision of the layout being flashed or running, as flash_check_vexa offers it. The
// title and creation time are null when the revision could not be loaded.
struct NewerRevision {
  std::string layout_id;
  std::string revision_id;
  std::optional<std::string> title;
  std::optional<std::string> created_at;
};

// get_metadata's reply: the key-data document under a name of its own in the page's types, where
// "Document" is the browser's.
struct KeyDataDocument : cvn::cloud::Document {};

// Ids of the layouts whose last load ended with the service's private-layout answer (beside the
// layout cache, where the smart layers read it too).
using cvn::cloud::PrivateLayouts;

// A text made safe for a file name: every character (not byte) that is not an ASCII letter or digit
// becomes one "_". Names the layout-cache files and the heat maps.
using cvn::cloud::safe_file_part;

// Blocking. Whether the service holds a newer revision of the prepared firmware's layout (or else
// the connected keyboard's): null when no layout is known or the newest one runs, the newer one,
// or the user text of a failed lookup. Logs the outcome; changes nothing in FlashRun.
std::expected<std::optional<NewerRevision>, std::string> check_vexa_revision(Cache& cache, FlashRun& flash,
                                                                              AccountStore& account,
                                                                              const framework::App& app);

// flash_prepare_vexa's reply: the prepared firmware and the revisions.
using VexaPrepareReply = cvn::cloud::VexaRevisions;

// Blocking. Downloads the firmware Vexa built for the source's revision and prepares it for a
// flash; the user sentence of a failed download (also logged) or of a refused preparation.
std::expected<VexaPrepareReply, std::string> prepare_vexa_firmware(const framework::App& app,
                                                                   const cvn::cloud::VexaSource& source);

// get_layout, get_metadata, get_key_icon, flash_prepare_vexa, flash_check_vexa: each waits on the
// service or its cache.
CommandRows vexa_commands();

// "key-icon-updated": a refreshed key picture that differs from the one the page was given.
EventRows vexa_events();

// Setup steps: `Cache` in the cache directory; `PrivateLayouts`.
std::expected<void, std::string> setup_vexa_cache(const framework::App& app);
void setup_private_layouts(const framework::App& app);

// Clear step "Vexa cache": "layouts", "icons", metadata.json.tmp, metadata.json (first error ends it).
void clear_vexa_cache(const framework::App& app, std::vector<std::string>& failures);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::KeyDataDocument> {
  static constexpr std::string_view name = "KeyDataDocument";
  static constexpr auto fields = base::json::Describe<cvn::cloud::Document>::fields;
};

template <>
struct base::json::Describe<corvane::NewerRevision> {
  using N = corvane::NewerRevision;
  static constexpr std::string_view name = "NewerRevision";
  static constexpr auto fields = std::tuple{field("layout_id", &N::layout_id), field("revision_id", &N::revision_id),
                                            field("title", &N::title), field("created_at", &N::created_at)};
};

template <>
struct base::json::Describe<cvn::cloud::VexaRevisions> {
  using R = cvn::cloud::VexaRevisions;
  static constexpr std::string_view name = "VexaPrepareReply";
  static constexpr auto fields =
      std::tuple{field("firmware", &R::firmware),       field("layout_id", &R::layout_id),
                 field("revision_id", &R::revision_id), field("note", &R::note),
                 field("current_revision_id", &R::current_revision_id),
                 field("current_note", &R::current_note), field("up_to_date", &R::up_to_date)};
};

// "latestForConnected" (or {"latestForConnected": null}), {"url": text} or
// {"link": {"pid": u16, "link": corvane://flash link}}; the link is parsed while it is read, and the
// parser's refusal is the reading's error.
template <>
struct base::json::Codec<cvn::cloud::VexaSource> {
  [[nodiscard]] static std::expected<cvn::cloud::VexaSource, Error> read(const Value& v, const Context& ctx);
};

template <>
struct framework::TsName<cvn::cloud::VexaSource> {
  static std::string ts(TsTypes& types) {
    types.declare("VexaSource", "export type VexaSource = \"latestForConnected\" | { latestForConnected: null }\n"
                                "  | { url: string } | { link: { pid: number; link: string } };\n");
    return "VexaSource";
  }
};
