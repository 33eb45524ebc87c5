#include "app/shell/clear_data.h"

#include <fmt/format.h>
#include <unistd.h>

#include "app/battery/battery.h"
#include "app/battery/heatmap.h"
#include "app/desktop/startup.h"
#include "app/flash/flash.h"
#include "app/shell/settings_commands.h"
#include "app/vexa/vexa.h"
#include "app/vexa/vexa_account.h"
#include "base/activity_log.h"

namespace corvane {

// What each module removes of its stored data, in the order the steps run.
constexpr void (*kClearSteps[])(const framework::App&, std::vector<std::string>&) = {
    clear_settings,      //
    clear_heatmaps,      //
    clear_battery,       //
    clear_vexa_account,  //
    clear_vexa_cache,    //
    clear_startup,
};

std::vector<std::string> clear_stored_data(const framework::App& app) {
  std::vector<std::string> failures;
  for (auto step : kClearSteps) step(app, failures);

  // The application's own folders go only when nothing is left in them.
  for (auto dir : {app.path().config_dir(), app.path().data_dir(), app.path().cache_dir()})
    if (dir) ::rmdir(dir->c_str());

  return failures;
}

CommandResult clear_app_data(const framework::App& app, bool& restarting) {
  restarting = false;
  if (flash_running(app)) return std::unexpected(std::string(kFlashRunning));

  // The webview's storage (local storage, caches) is program data too. WebKit holds its files
  // open, so it clears them itself, before the folders they lie in are emptied.
  std::vector<std::string> failures;
  if (auto web = app.clear_web_data(); !web) failures.push_back("webview: " + web.error().message);
  for (auto& f : clear_stored_data(app)) failures.push_back(std::move(f));
  if (failures.empty()) {
    base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::app", "Application data cleared"));
    restarting = true;
    app.restart();
    return nullptr;
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  auto notice = base::new_log_entry(base::LogLevel::Error, "corvane::app", "Couldn't clear all application data");
  notice.detail = joined;
  base::push_log_entry(std::move(notice));
  return std::unexpected(joined);
}

CommandRows clear_data_commands() {
  CommandRows rows;
  rows.push_back(command<void>(
      "clear_app_data", Pool::Main,
      [](const framework::Call& call) {
        bool restarting = false;
        auto result = clear_app_data(call.app(), restarting);
        if (restarting) call.hold_reply();
        return result;
      },
      CallRef{}));
  return rows;
}

}  // namespace corvane
