/*
 * Implements the Vexa commands over the service cache, the account and the private-layout set,
 * plus the setup and clear steps for them. get_layout loads a layout from the production then
 * staging origin and records in PrivateLayouts whether it answered as private, reapplying smart
 * layers when that set changes. get_key_icon hands back a picture while a refresh runs in the
 * network background, announcing a changed picture as "key-icon-updated". VexaService, Cache and
 * the other named states must be registered before any command runs.
 */
#include "app/vexa/vexa.h"

#include "app/connection/connection.h"
#include "app/desktop/smart_layers.h"
#include "app/flash/flash.h"
#include "app/common/files.h"
#include "app/vexa/vexa_account.h"
#include "app/vexa/vexa_service.h"
#include "base/atomic_write.h"
#include "base/log.h"
#include "cvn/cloud/key_icons.h"
#include "cvn/cloud/metadata.h"
#include "cvn/cloud/service.h"
#include "framework/runtime.h"

namespace corvane {

namespace {

// The load's outcome in the set of private layouts; whether the set changed.
bool note_privacy(PrivateLayouts& layouts, const std::string& layout_id,
                  const std::expected<cvn::cloud::Layout, std::string>& loaded) {
  // One lock covers the whole test and change, so two loads of the same id cannot both report a
  // change.
  auto ids = layouts.ids.lock();
  // A successful load clears the id; the result is true only when it was in the set, so a layout
  // that was never private changes nothing.
  if (loaded) return ids->erase(layout_id) > 0;
  // Only the exact private-layout error text adds the id, true on first insertion; any other error
  // leaves the set as it is and reports no change.
  if (loaded.error() == cvn::cloud::VexaError::private_layout().text()) return ids->insert(layout_id).second;
  return false;
}

std::expected<cvn::cloud::Layout, std::string> get_layout(std::string layout_id, std::string revision_id,
                                                         std::string geometry, Cache& cache, AccountStore& account,
                                                         PrivateLayouts& layouts, const framework::App& app) {
  const auto& service = app.state<VexaService>();
  // The token is absent while signed out; the request then carries none.
  cvn::cloud::LayoutRequest request{account.token(), layout_id, std::move(revision_id), std::move(geometry)};
  auto loaded = cvn::cloud::load_layout(request, cache.dir, {service.origins.production, service.origins.staging},
                                       *service.clock);
  // Smart layers take the set themselves: apply them after letting it go.
  if (note_privacy(layouts, layout_id, loaded)) apply_smart_layers(app, false);
  // The load's error text reaches the page unchanged.
  return loaded;
}

std::expected<KeyDataDocument, std::string> get_metadata(Cache& cache, const framework::App& app) {
  const auto& service = app.state<VexaService>();
  auto document =
      cvn::cloud::load_metadata(cache.dir, service.origins.startup_data, app.context().package.version, *service.clock);
  if (!document) return std::unexpected(std::move(document).error());
  // Wrapped so the reply carries the name KeyDataDocument with the same fields.
  return KeyDataDocument{std::move(*document)};
}

std::expected<std::string, std::string> get_key_icon(std::string icon, std::string theme, Cache& cache,
                                                     const framework::App& app) {
  const auto& service = app.state<VexaService>();
  cvn::cloud::KeyIconPlace place{cache.dir, service.origins.assets, service.clock};
  // The first callback puts each refresh on the network background; the second runs when a refresh
  // finds a different picture.
  return cvn::cloud::get_key_icon(
      place, icon, theme,
      [](std::function<void()> refresh) { framework::spawn_network_background(std::move(refresh)); },
      [app](const cvn::cloud::KeyIconUpdate& update) {
        auto sent = app.emit("key-icon-updated", base::json::dump_compact(base::json::to_json(update)));
        // A failed emit is only logged; the command's own reply is not affected.
        if (!sent)
          base::warn("corvane_lib::vexa", "failed to announce a refreshed key picture: {}", sent.error().text());
      });
}

}  // namespace

CommandRows vexa_commands() {
  const State<Cache> cache{"cache"};
  CommandRows rows;
  rows.push_back(command<cvn::cloud::Layout>("get_layout", Pool::Blocking, get_layout, Arg<std::string>{"layoutId"},
                                            Arg<std::string>{"revisionId"}, Arg<std::string>{"geometry"}, cache,
                                            State<AccountStore>{"account"}, State<PrivateLayouts>{"private"}, AppRef{}));
  rows.push_back(command<KeyDataDocument>("get_metadata", Pool::Blocking, get_metadata, cache, AppRef{}));
  // A page of key pictures is many fetches at once: they take the network lane, behind which no
  // layout, sign-in or device waits.
  rows.push_back(command<std::string>("get_key_icon", Pool::Network, get_key_icon, Arg<std::string>{"icon"},
                                      Arg<std::string>{"theme"}, cache, AppRef{}));
  rows.push_back(command<VexaPrepareReply>(
      "flash_prepare_vexa", Pool::Blocking,
      [](cvn::cloud::VexaSource source, const framework::App& app) { return prepare_vexa_firmware(app, source); },
      Arg<cvn::cloud::VexaSource>{"source"}, AppRef{}));
  // The connection is read through connection_snapshot; its state is named so that a missing one is refused.
  rows.push_back(command<std::optional<NewerRevision>>(
      "flash_check_vexa", Pool::Blocking,
      [](Cache& cache, FlashRun& flash, ConnectionState&, AccountStore& account, const framework::App& app) {
        return check_vexa_revision(cache, flash, account, app);
      },
      cache, State<FlashRun>{"flash"}, State<ConnectionState>{"connection"}, State<AccountStore>{"account"},
      AppRef{}));
  return rows;
}

// The event's payload type, which get_key_icon's emit serialises with to_json.
EventRows vexa_events() { return {event<cvn::cloud::KeyIconUpdate>("key-icon-updated")}; }

std::expected<void, std::string> setup_vexa_cache(const framework::App& app) {
  auto dir = app.path().cache_dir();
  if (!dir) return std::unexpected(dir.error().text());
  app.emplace<Cache>(*dir);
  return {};
}

void setup_private_layouts(const framework::App& app) { app.emplace<PrivateLayouts>(); }

void clear_vexa_cache(const framework::App& app, std::vector<std::string>& failures) {
  // Reads the registered Cache, so setup_vexa_cache must have succeeded first.
  const auto& cache = app.state<Cache>().dir;
  record_failure(failures, "Vexa cache",
                 in_order([&] { return remove_tree(cache / "layouts"); }, [&] { return remove_tree(cache / "icons"); },
                          [&] { return remove_file(base::json_tmp_path(cache / "metadata.json")); },
                          [&] { return remove_file(cache / "metadata.json"); }));
}

}  // namespace corvane
