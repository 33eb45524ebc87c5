/*
 * Maps each command name the interface sends to a body that reads its arguments and states from a
 * Call and returns a CommandResult. kTable holds one entry per command together with the pool it
 * runs on (Main, Blocking or Task). find_command looks a name up in that table, and command_table
 * exposes the whole table. Bodies read their parameters through the ARG, OPT and STATE macros, and
 * some bodies here combine recorder locks, stored files and cached analyses themselves.
 */
#include "app/commands.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "app/appwatch.h"
#include "app/battery.h"
#include "app/clear_data.h"
#include "app/connection.h"
#include "app/device.h"
#include "app/flash.h"
#include "app/freeze.h"
#include "app/heatmap.h"
#include "app/log_export.h"
#include "app/radio.h"
#include "app/settings.h"
#include "app/settings_commands.h"
#include "app/smart_layers.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app/update.h"
#include "app/deep_link.h"
#include "app/vexa.h"
#include "app/vexa_account.h"
#include "base/activity_log.h"
#include "base/file.h"
#include "base/log.h"
#include "base/try.h"

namespace corvane {
namespace {

using base::json::Json;

// ---- Bodies the dispatcher answers itself ----------------------------------------------------------

CommandResult set_tray(const framework::App& app, SettingsStore& store, bool enabled) {
  // The settings change and the returned copy come from one store call. The tray result is
  // discarded, so the reply is the new settings even when applying the tray fails.
  Settings copy = store.set_tray(enabled);
  (void)apply_tray_setting(app);
  return base::json::to_json(copy);
}

CommandResult set_smart_layers_enabled(const framework::App& app, SettingsStore& store, bool enabled) {
  // Smart layers are applied again after the stored settings change, and the reply is the copy the
  // store returned.
  Settings copy = store.set_smart_layers_enabled(enabled);
  apply_smart_layers(app, false);
  return base::json::to_json(copy);
}

CommandResult unlink_smart_layer(const framework::App& app, SettingsStore& store, const std::string& app_id) {
  // Same pattern as set_smart_layers_enabled: the link is removed from the settings, then smart
  // layers are applied again.
  Settings copy = store.unlink(app_id);
  apply_smart_layers(app, false);
  return base::json::to_json(copy);
}

CommandResult list_devices(const DeviceMap& devices) {
  // One entry per device in the map's snapshot. With no devices the reply is an empty array.
  Json list = Json::array();
  for (const auto& d : devices.snapshot()) list.push_back(serialize_device(d));
  return list;
}

CommandResult get_active_app(const AppWatch& watch) {
  std::optional<std::string> focused;
  {
    // Only the focused id is read under the shared lock. Tracking is read after the lock is
    // released.
    std::shared_lock lock(watch.focused->mutex);
    focused = watch.focused->id;
  }
  Json tracking = std::visit(
      [](const auto& t) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, TrackingActive>)
          return Json{{"Active", Json{{"backend", t.backend}}}};
        else
          return Json{{"Unavailable", Json{{"reason", t.reason}}}};
      },
      watch.tracking);
  // With no focused app, "app" is null rather than absent.
  return Json{{"app", focused ? Json(*focused) : Json(nullptr)}, {"tracking", std::move(tracking)}};
}

CommandResult get_freeze_notice(FreezeState& freeze) { return freeze_notice_json(freeze.notice->get()); }

CommandResult vexa_sign_out(AccountStore& store) {
  // A failed clear returns its error text and pushes no notice. On success the reply is null.
  if (auto r = store.clear(); !r) return std::unexpected(r.error().text());
  base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::vexa", "Signed out of Vexa"));
  return nullptr;
}

CommandResult get_heatmap(const std::string& layout_id, const std::string& revision_id, const HeatmapStore& store) {
  auto path = heatmap_path(store.dir, layout_id, revision_id);
  HeatmapRecord record;
  if (auto text = base::read_file(path)) {  // unreadable or missing: the default record, silently
    // Only text that reads but fails to parse as a HeatmapRecord is warned about. The reply is
    // still the default record.
    auto parsed = base::json::from_text<HeatmapRecord>(*text);
    if (parsed)
      record = std::move(*parsed);
    else
      base::warn("corvane_lib::heatmap", "ignoring unreadable {}: {}", path.string(), parsed.error().text());
  }
  return heatmap_reply(record);
}

CommandResult battery_session(const std::string& id, const BatteryStore& store, Recorder& recorder) {
  auto summary = read_session(store, id);
  // An unknown id gives null, not an error.
  if (!summary) return nullptr;
  {
    auto r = recorder.inner->lock();
    // The recorder's in-memory summary replaces the stored one whenever the ids match, whether or
    // not that session is still recording.
    if (r->session && r->session->id == id) summary = r->session;
  }
  // Samples are read from storage after the recorder lock is released.
  auto samples = read_session_samples(store, id);
  return Json{{"session", base::json::to_json(*summary)}, {"samples", serialize_samples(samples)}};
}

CommandResult battery_sessions(BatteryStore& store, Recorder& recorder) {
  std::optional<Session> live;
  {
    auto r = recorder.inner->lock();
    // Unlike battery_session, only a session that is still recording replaces its stored summary
    // here.
    if (r->session && r->recording) live = r->session;
  }
  // A failed listing gives an empty array rather than an error.
  auto sessions = list_sessions(store).value_or(std::vector<Session>{});
  sort_sessions_newest_first(sessions);

  Json list = Json::array();
  for (Session& summary : sessions) {
    if (live && live->id == summary.id) summary = *live;
    std::optional<SessionStats> stats;
    {
      auto index = store.index->lock();
      auto it = index->analyses.find(summary.id);
      // A cached analysis is reused only while its sample count matches the summary's. A session
      // that has gained samples since is analysed again.
      if (it != index->analyses.end() && it->second.sample_count == summary.sampleCount) stats = it->second;
    }
    if (!stats) {
      auto samples = read_session_samples(store, summary.id);
      // The duration is the gap between the first and last sample times divided by 1000. Samples
      // at t=1,000 and t=61,000 give 60.0; no samples give 0.
      double duration_s = samples.empty() ? 0.0 : static_cast<double>(samples.back().t - samples.front().t) / 1000.0;
      stats = SessionStats{summary.sampleCount, duration_s, analyze_session(samples, 0), analyze_session(samples, 1)};
      // The index lock is not held while samples are read and analysed; it is taken again only to
      // store the result, which replaces any older entry.
      store.index->lock()->analyses.insert_or_assign(summary.id, *stats);
    }
    list.push_back(Json{{"session", base::json::to_json(summary)},
                        {"stats", Json{{"session_id", summary.id},
                                       {"duration_s", stats->duration_s},
                                       {"left", serialize_session_analysis(stats->left)},
                                       {"right", serialize_session_analysis(stats->right)}}}});
  }
  return list;
}

// ---- The table ------------------------------------------------------------------------------------
//
// Each body reads its parameters in the declared order; the first failure is the answer.

#define ARG(type, key) TRY(call.arg<type>(key))
#define OPT(type, key) TRY(call.optional_arg<type>(key))
// The state pointer is dereferenced, so a body works with a reference to the registered state.
#define STATE(type, key) (*TRY(call.state<type>(key)))

constexpr auto kTable = std::to_array<Command>({
    // Settings
    {"get_settings", Runs::Main, [](const Call& call) -> CommandResult {
       return get_settings(STATE(SettingsStore, "settings"));
     }},
    {"set_pinned", Runs::Main, [](const Call& call) -> CommandResult {
       // A missing or null "pinned" passes an empty optional to set_pinned.
       auto pinned = OPT(PinKey, "pinned");
       return set_pinned(std::move(pinned), STATE(SettingsStore, "settings"));
     }},
    {"set_update_check", Runs::Main, [](const Call& call) -> CommandResult {
       bool enabled = ARG(bool, "enabled");
       return set_update_check(enabled, STATE(SettingsStore, "settings"));
     }},
    {"set_theme", Runs::Main, [](const Call& call) -> CommandResult {
       Theme theme = ARG(Theme, "theme");
       return set_theme(theme, STATE(SettingsStore, "settings"));
     }},
    {"set_start_minimized", Runs::Main, [](const Call& call) -> CommandResult {
       bool enabled = ARG(bool, "enabled");
       return set_start_minimized(enabled, STATE(SettingsStore, "settings"));
     }},
    {"set_vexa_staging", Runs::Main, [](const Call& call) -> CommandResult {
       bool enabled = ARG(bool, "enabled");
       return set_vexa_staging(enabled, STATE(SettingsStore, "settings"));
     }},
    {"link_smart_layer", Runs::Main, [](const Call& call) -> CommandResult {
       uint8_t layer = ARG(uint8_t, "layer");
       auto app_id = ARG(std::string, "app");
       auto name = OPT(std::string, "name");
       // The three arguments are read before the settings state, so an argument error is answered
       // before a missing state.
       return link_smart_layer(layer, std::move(app_id), std::move(name), call.app(), STATE(SettingsStore, "settings"));
     }},
    {"set_tray", Runs::Main, [](const Call& call) -> CommandResult {
       bool enabled = ARG(bool, "enabled");
       return set_tray(call.app(), STATE(SettingsStore, "settings"), enabled);
     }},
    {"set_key_type_colors", Runs::Main, [](const Call& call) -> CommandResult {
       bool enabled = ARG(bool, "enabled");
       // The reply is the settings the store returns, with no further step applied.
       return base::json::to_json(STATE(SettingsStore, "settings").set_key_type_colors(enabled));
     }},
    {"set_smart_layers_enabled", Runs::Main, [](const Call& call) -> CommandResult {
       bool enabled = ARG(bool, "enabled");
       return set_smart_layers_enabled(call.app(), STATE(SettingsStore, "settings"), enabled);
     }},
    {"unlink_smart_layer", Runs::Main, [](const Call& call) -> CommandResult {
       auto app_id = ARG(std::string, "app");
       return unlink_smart_layer(call.app(), STATE(SettingsStore, "settings"), app_id);
     }},
    {"get_startup", Runs::Main, [](const Call& call) -> CommandResult {
       return get_startup(call.app(), STATE(SettingsStore, "settings"));
     }},
    {"set_start_at_login", Runs::Main, [](const Call& call) -> CommandResult {
       bool enabled = ARG(bool, "enabled");
       return set_start_at_login(call.app(), enabled);
     }},
    {"clear_app_data", Runs::Main, [](const Call& call) -> CommandResult {
       bool restarting = false;
       auto result = clear_app_data(call.app(), restarting);
       // restarting is true only when every step succeeded and the restart was requested. The
       // reply is then held because the program is restarting.
       if (restarting) call.hold_reply();
       return result;
     }},
    // Activity log
    {"get_logs", Runs::Main, [](const Call&) -> CommandResult { return get_logs(); }},
    {"copy_logs", Runs::Main, [](const Call& call) -> CommandResult {
       auto exported_at = ARG(std::string, "exportedAt");
       auto started_at = ARG(std::string, "startedAt");
       return copy_logs(call.app(), exported_at, started_at);
     }},
    {"save_logs", Runs::Blocking, [](const Call& call) -> CommandResult {
       // save_logs runs on the blocking pool, unlike copy_logs.
       auto file_name = ARG(std::string, "fileName");
       auto exported_at = ARG(std::string, "exportedAt");
       auto started_at = ARG(std::string, "startedAt");
       return save_logs(call.app(), file_name, exported_at, started_at);
     }},
    // Devices and the live connection
    {"list_devices", Runs::Main, [](const Call& call) -> CommandResult {
       return list_devices(STATE(DeviceMap, "devices"));
     }},
    {"connect_device", Runs::Task, [](const Call& call) -> CommandResult {
       return connect_to_device(call.app(), ARG(std::string, "id"));
     }},
    {"disconnect_device", Runs::Main, [](const Call& call) -> CommandResult { return disconnect_device(call.app()); }},
    {"get_connection", Runs::Main, [](const Call& call) -> CommandResult {
       return get_connection(STATE(ConnectionState, "state"));
     }},
    // Vexa
    {"vexa_account", Runs::Main, [](const Call& call) -> CommandResult {
       return vexa_account(STATE(AccountStore, "store"));
     }},
    {"vexa_sign_in", Runs::Task, [](const Call& call) -> CommandResult {
       auto phrase = ARG(std::string, "phrase");
       return vexa_sign_in(std::move(phrase), STATE(AccountStore, "store"));
     }},
    {"vexa_sign_out", Runs::Main, [](const Call& call) -> CommandResult {
       return vexa_sign_out(STATE(AccountStore, "store"));
     }},
    {"get_layout", Runs::Task, [](const Call& call) -> CommandResult {
       auto layout_id = ARG(std::string, "layoutId");
       auto revision_id = ARG(std::string, "revisionId");
       auto geometry = ARG(std::string, "geometry");
       // The three states are read after the three arguments, so a bad argument is reported before
       // any missing state.
       auto& cache = STATE(Cache, "cache");
       auto& account = STATE(AccountStore, "account");
       auto& private_layouts = STATE(PrivateLayouts, "private");
       return get_layout(call.app(), std::move(layout_id), std::move(revision_id), std::move(geometry), cache, account,
                         private_layouts);
     }},
    {"get_metadata", Runs::Task, [](const Call& call) -> CommandResult {
       return get_metadata(call.app(), STATE(Cache, "cache"));
     }},
    {"get_key_icon", Runs::Task, [](const Call& call) -> CommandResult {
       auto icon = ARG(std::string, "icon");
       auto theme = ARG(std::string, "theme");
       return get_key_icon(call.app(), std::move(icon), std::move(theme), STATE(Cache, "cache"));
     }},
    {"flash_check_vexa", Runs::Task, [](const Call& call) -> CommandResult {
       return flash_check_vexa(call.app(), STATE(Cache, "cache"));
     }},
    // Flashing
    {"flash_prepare_file", Runs::Task, [](const Call& call) -> CommandResult {
       return flash_prepare_file(call.app(), ARG(std::string, "path"));
     }},
    {"flash_prepare_vexa", Runs::Task, [](const Call& call) -> CommandResult {
       return flash_prepare_vexa(call.app(), ARG(Json, "source"));
     }},
    {"flash_prepare_radio", Runs::Task, [](const Call& call) -> CommandResult { return flash_prepare_radio(call.app()); }},
    {"flash_start", Runs::Task, [](const Call& call) -> CommandResult {
       auto device_id = ARG(std::string, "deviceId");
       // "force" may be missing or null, and then flash_start gets no value.
       auto force = OPT(bool, "force");
       return flash_start(call.app(), std::move(device_id), force);
     }},
    {"flash_cancel", Runs::Main, [](const Call& call) -> CommandResult { return flash_cancel(call.app()); }},
    {"flash_hold", Runs::Main, [](const Call& call) -> CommandResult {
       return flash_hold(call.app(), ARG(std::string, "deviceId"));
     }},
    {"flash_reset", Runs::Main, [](const Call& call) -> CommandResult { return flash_reset(call.app()); }},
    {"get_flash", Runs::Main, [](const Call& call) -> CommandResult { return get_flash(STATE(FlashRun, "run")); }},
    // Radio firmware
    {"get_radio_offer", Runs::Main, [](const Call& call) -> CommandResult {
       auto& radio = STATE(RadioState, "radio");
       return get_radio_offer(radio, STATE(SettingsStore, "settings"));
     }},
    {"last_radio_offer", Runs::Main, [](const Call& call) -> CommandResult {
       return last_radio_offer(STATE(RadioState, "radio"));
     }},
    {"dismiss_radio_offer", Runs::Main, [](const Call& call) -> CommandResult {
       auto version = ARG(std::string, "version");
       return dismiss_radio_offer(std::move(version), call.app(), STATE(SettingsStore, "settings"));
     }},
    // Battery recordings and heat maps
    {"battery_start", Runs::Main, [](const Call& call) -> CommandResult { return battery_start(call.app()); }},
    {"battery_stop", Runs::Main, [](const Call& call) -> CommandResult { return battery_stop(call.app()); }},
    {"battery_live", Runs::Main, [](const Call& call) -> CommandResult {
       return battery_live(STATE(Recorder, "recorder"));
     }},
    {"battery_session", Runs::Main, [](const Call& call) -> CommandResult {
       auto id = ARG(std::string, "id");
       auto& store = STATE(BatteryStore, "store");
       // The store is resolved before the recorder, so if both are missing the error names
       // "store".
       return battery_session(id, store, STATE(Recorder, "recorder"));
     }},
    {"battery_sessions", Runs::Main, [](const Call& call) -> CommandResult {
       auto& store = STATE(BatteryStore, "store");
       return battery_sessions(store, STATE(Recorder, "recorder"));
     }},
    {"battery_delete", Runs::Main, [](const Call& call) -> CommandResult {
       auto id = ARG(std::string, "id");
       auto& store = STATE(BatteryStore, "store");
       return battery_delete(std::move(id), store, STATE(Recorder, "recorder"));
     }},
    {"battery_export", Runs::Task, [](const Call& call) -> CommandResult {
       auto id = ARG(std::string, "id");
       bool csv = ARG(bool, "csv");
       return battery_export(call.app(), std::move(id), csv);
     }},
    {"battery_import", Runs::Task, [](const Call& call) -> CommandResult { return battery_import(call.app()); }},
    {"get_heatmap", Runs::Main, [](const Call& call) -> CommandResult {
       auto layout_id = ARG(std::string, "layoutId");
       auto revision_id = ARG(std::string, "revisionId");
       // This row runs on the main thread and calls the get_heatmap body defined in this file.
       return get_heatmap(layout_id, revision_id, STATE(HeatmapStore, "store"));
     }},
    {"put_heatmap", Runs::Main, [](const Call& call) -> CommandResult {
       auto layout_id = ARG(std::string, "layoutId");
       auto revision_id = ARG(std::string, "revisionId");
       auto record = ARG(HeatmapRecord, "record");
       return put_heatmap(std::move(layout_id), std::move(revision_id), std::move(record), STATE(HeatmapStore, "store"));
     }},
    // Diagnostics
    {"get_freeze_notice", Runs::Main, [](const Call& call) -> CommandResult {
       return get_freeze_notice(STATE(FreezeState, "freeze"));
     }},
    {"save_freeze_report", Runs::Task, [](const Call& call) -> CommandResult {
       auto written = ARG(std::string, "written");
       auto stamp = ARG(std::string, "stamp");
       return save_freeze_report(call.app(), std::move(written), std::move(stamp));
     }},
    {"send_freeze_report", Runs::Task, [](const Call& call) -> CommandResult {
       auto written = ARG(std::string, "written");
       auto stamp = ARG(std::string, "stamp");
       return send_freeze_report(call.app(), std::move(written), std::move(stamp));
     }},
    // Desktop integration
    {"app_version", Runs::Main, [](const Call& call) -> CommandResult { return app_version(call.app()); }},
    {"check_for_update", Runs::Task, [](const Call& call) -> CommandResult { return check_for_update(call.app()); }},
    {"get_pending_update", Runs::Main, [](const Call& call) -> CommandResult {
       return get_pending_update(STATE(PendingUpdate, "pending"));
     }},
    {"install_update", Runs::Task, [](const Call& call) -> CommandResult {
       return install_update(call.app(), STATE(PendingUpdate, "pending"));
     }},
    {"take_flash_link", Runs::Main, [](const Call& call) -> CommandResult {
       return take_flash_link(STATE(PendingLink, "pending"));
     }},
    {"list_apps", Runs::Main, [](const Call& call) -> CommandResult {
       // list_apps and list_running_apps call the same function; the first runs on the main
       // thread, the second as a task.
       return list_running_apps(STATE(AppWatch, "apps"));
     }},
    {"list_running_apps", Runs::Task, [](const Call& call) -> CommandResult {
       return list_running_apps(STATE(AppWatch, "apps"));
     }},
    {"get_active_app", Runs::Main, [](const Call& call) -> CommandResult {
       return get_active_app(STATE(AppWatch, "apps"));
     }},
});

#undef ARG
#undef OPT
#undef STATE

}  // namespace

// The span covers every entry of kTable, in table order.
std::span<const Command> command_table() { return kTable; }

const Command* find_command(std::string_view name) {
  // No command is shorter than 8 or longer than 24 bytes, and none has 20 to 23.
  size_t n = name.size();
  // For example, "get_flash" (9 bytes) goes on to scan the table, but any 21-byte name returns
  // nullptr at once.
  if (n < 8 || n > 24 || (n >= 20 && n <= 23)) return nullptr;
  // Lengths are compared before names, so most entries are passed over without a string
  // comparison. With a duplicate name the first entry wins.
  for (const Command& c : kTable)
    if (c.name.size() == n && c.name == name) return &c;
  return nullptr;
}

// For example, "battery_import" gives "battery_import is not available in this build".
std::string not_available(std::string_view command) { return fmt::format("{} is not available in this build", command); }

}  // namespace corvane
