#pragma once
// The watch on the focused application: the desktop applications found at its start, the one that
// has the focus now, and whether the watch runs at all.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/boxed.h"
#include "app/command_result.h"
#include "base/json.h"
#include "base/sync.h"
#include "framework/app.h"

namespace corvane {

struct RunningApp {
  std::string id;    // the desktop entry's identifier
  std::string name;  // its display name
};

base::json::Json running_app_json(const RunningApp& app);

struct TrackingActive {
  std::string backend;  // "WlrForeignToplevel", "Niri", "X11", ...
};
struct TrackingUnavailable {
  std::string reason;
};
using Tracking = std::variant<TrackingActive, TrackingUnavailable>;

struct AppWatch {
  static constexpr std::string_view kTypePath = "corvane_lib::appwatch::AppWatch";
  std::vector<RunningApp> apps;  // built when the watch started; never changes
  // The focused application. A plain reader-writer lock: reading it must never stop the program.
  struct Focus {
    mutable std::shared_mutex mutex;
    std::optional<std::string> id;
  };
  Boxed<Focus> focused;
  Tracking tracking;
};

// Setup step: chooses the backend, indexes the desktop entries, registers `AppWatch` and starts the
// watch. Setup ignores its outcome.
void start_appwatch(const framework::App& app);

// Command body (task).
CommandResult list_running_apps(AppWatch& watch);

}  // namespace corvane
