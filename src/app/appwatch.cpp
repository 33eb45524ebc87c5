/*
 * Registers an AppWatch with no applications, no focus and tracking marked unavailable, and turns
 * its application list into a JSON array for the running-apps command.
 */
#include "app/appwatch.h"

namespace corvane {

base::json::Json running_app_json(const RunningApp& app) {
  return base::json::Json{{"id", app.id}, {"name", app.name}};
}

// The focus-watch backends come with the desktop integration.
void start_appwatch(const framework::App& app) {
  app.manage(AppWatch{.apps = {},
                      .focused = {},
                      .tracking = TrackingUnavailable{"the focused-application watch is not part of this build"}});
}

CommandResult list_running_apps(AppWatch& watch) {
  auto list = base::json::Json::array();
  // Each entry becomes {"id", "name"}; an empty list gives [].
  for (const auto& a : watch.apps) list.push_back(running_app_json(a));
  return list;
}

}  // namespace corvane
