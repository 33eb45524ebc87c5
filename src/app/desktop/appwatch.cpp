#include "app/desktop/appwatch.h"

#include <mutex>

namespace corvane {

// The focus-watch backends come with the desktop integration.
void start_appwatch(const framework::App& app) {
  app.emplace<AppWatch>(std::vector<RunningApp>{},
                        Tracking{TrackingUnavailable{"the focused-application watch is not part of this build"}});
}

CommandRows appwatch_commands() {
  const State<AppWatch> apps{"apps"};
  auto running = [](AppWatch& watch) { return watch.apps; };
  CommandRows rows;
  rows.push_back(command<std::vector<RunningApp>>("list_apps", Pool::Main, running, apps));
  rows.push_back(command<std::vector<RunningApp>>("list_running_apps", Pool::Task, running, apps));
  rows.push_back(command<ActiveApp>(
      "get_active_app", Pool::Main,
      [](AppWatch& watch) {
        ActiveApp active{.app = {}, .tracking = watch.tracking};
        std::shared_lock lock(watch.focused.mutex);
        active.app = watch.focused.id;
        return active;
      },
      apps));
  return rows;
}

}  // namespace corvane
