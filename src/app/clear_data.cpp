/*
 * Erases what the application stores (settings, heat maps, battery recordings, the Vexa sign-in
 * and cache, start at login) and restarts it when every step succeeded. clear_stored_data carries
 * on after a failed group and collects one labelled message per failed group. clear_app_data
 * refuses while a flash or cable update runs. On success it requests the restart and sets
 * restarting; otherwise it logs and returns the joined messages.
 */
#include "app/clear_data.h"

#include <fmt/format.h>
#include <unistd.h>

#include "app/battery.h"
#include "app/files.h"
#include "app/flash.h"
#include "app/heatmap.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/vexa.h"
#include "app/vexa_account.h"
#include "base/activity_log.h"
#include "base/atomic_write.h"

namespace corvane {
namespace {

bool flash_running(const framework::App& app) {
  if (auto* run = app.try_state<FlashRun>(); run && run->inner->lock()->active) return true;
  if (auto* cable = app.try_state<CableUpdate>(); cable && cable->shared->running()) return true;
  return false;
}

// Runs removals in order until the first failure.
template <class... Steps>
std::expected<void, base::IoError> in_order(Steps&&... steps) {
  std::expected<void, base::IoError> result;
  ((result ? void(result = steps()) : void()), ...);
  return result;
}

}  // namespace

std::vector<std::string> clear_stored_data(const framework::App& app) {
  std::vector<std::string> failures;
  auto record = [&](std::string_view label, const std::expected<void, base::IoError>& r) {
    if (!r) failures.push_back(fmt::format("{}: {}", label, r.error().text()));
  };

  auto& settings = app.state<SettingsStore>();
  // The in-memory settings are reset before the settings file and its temporary copy are removed.
  settings.reset();
  record("settings", in_order([&] { return remove_file(base::json_tmp_path(settings.path())); },
                              [&] { return remove_file(settings.path()); }));

  record("heatmaps", remove_tree(app.state<HeatmapStore>().dir / "heatmaps"));

  auto& battery = app.state<BatteryStore>();
  // Recording is stopped and the in-memory index emptied before the recordings folder is removed.
  stop_battery_recording(app.state<Recorder>());
  {
    auto index = battery.index->lock();
    index->recordings.clear();
    index->analyses.clear();
  }
  record("battery recordings", remove_tree(battery.dir));

  record("Vexa sign-in", app.state<AccountStore>().clear());

  const auto& cache = app.state<Cache>().dir;
  record("Vexa cache", in_order([&] { return remove_tree(cache / "layouts"); },
                                [&] { return remove_tree(cache / "icons"); },
                                [&] { return remove_file(base::json_tmp_path(cache / "metadata.json")); },
                                [&] { return remove_file(cache / "metadata.json"); }));

  // This error is already text, so it is formatted directly rather than through text().
  if (auto r = start_at_login_apply(app, false); !r) failures.push_back(fmt::format("start at login: {}", r.error()));

  // The application's own folders go only when nothing is left in them.
  for (auto dir : {app.path().config_dir(), app.path().data_dir(), app.path().cache_dir()})
    if (dir) ::rmdir(dir->c_str());

  return failures;
}

CommandResult clear_app_data(const framework::App& app, bool& restarting) {
  restarting = false;
  // Nothing is removed while a flash run is active or a cable update is running.
  if (flash_running(app)) return std::unexpected(std::string(kFlashRunning));

  auto failures = clear_stored_data(app);
  if (failures.empty()) {
    base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::app", "Application data cleared"));
    restarting = true;
    app.restart();
    // The reply is null. The restarting flag tells the caller to hold it.
    return nullptr;
  }
  std::string joined;
  // Messages are joined with "; ". For example, "settings: x" and "heatmaps: y" give "settings: x;
  // heatmaps: y", which is both the notice's detail and the error returned.
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  auto notice = base::new_log_entry(base::LogLevel::Error, "corvane::app", "Couldn't clear all application data");
  notice.detail = joined;
  base::push_log_entry(std::move(notice));
  return std::unexpected(joined);
}

}  // namespace corvane
