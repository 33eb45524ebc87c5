#pragma once
// The watch on the focused application: the desktop applications found at its start, the one that
// has the focus now, and whether the watch runs at all.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/command_result.h"
#include "base/json.h"
#include "base/sync.h"
#include "framework/app.h"
#include "framework/ts_types.h"

namespace corvane {

struct RunningApp {
  std::string id;    // the desktop entry's identifier
  std::string name;  // its display name
};


struct TrackingActive {
  std::string backend;  // "WlrForeignToplevel", "Niri", "X11", ...
};
struct TrackingUnavailable {
  std::string reason;
};
using Tracking = std::variant<TrackingActive, TrackingUnavailable>;

struct AppWatch {
  static constexpr std::string_view kTypePath = "corvane_lib::appwatch::AppWatch";
  AppWatch(std::vector<RunningApp> apps, Tracking tracking) : apps(std::move(apps)), tracking(std::move(tracking)) {}

  std::vector<RunningApp> apps;  // built when the watch started; never changes
  // The focused application. A plain reader-writer lock: reading it must never stop the program.
  struct Focus {
    mutable std::shared_mutex mutex;
    std::optional<std::string> id;
  };
  Focus focused;
  Tracking tracking;
};

// What `get_active_app` answers: the focused application and whether the watch runs.
struct ActiveApp {
  std::optional<std::string> app;
  Tracking tracking;
};

// Setup step: chooses the backend, indexes the desktop entries, registers `AppWatch` and starts the
// watch. Setup ignores its outcome.
void start_appwatch(const framework::App& app);

// list_apps, list_running_apps, get_active_app.
CommandRows appwatch_commands();

}  // namespace corvane

template <>
struct base::json::Describe<corvane::RunningApp> {
  static constexpr std::string_view name = "RunningApp";
  static constexpr auto fields =
      std::tuple{field("id", &corvane::RunningApp::id), field("name", &corvane::RunningApp::name)};
};

// {"Active": {"backend": text}} or {"Unavailable": {"reason": text}}.
template <>
struct base::json::Codec<corvane::Tracking> {
  static base::json::Json write(const corvane::Tracking& t) {
    if (const auto* active = std::get_if<corvane::TrackingActive>(&t))
      return Json{{"Active", Json{{"backend", active->backend}}}};
    return Json{{"Unavailable", Json{{"reason", std::get<corvane::TrackingUnavailable>(t).reason}}}};
  }
};

template <>
struct framework::TsName<corvane::Tracking> {
  static std::string ts(TsTypes& types) {
    types.declare("Tracking", "export type Tracking = { Active: { backend: string } } | { Unavailable: { reason: string } };\n");
    return "Tracking";
  }
};

template <>
struct base::json::Describe<corvane::ActiveApp> {
  static constexpr std::string_view name = "ActiveApp";
  static constexpr auto fields =
      std::tuple{field("app", &corvane::ActiveApp::app), field("tracking", &corvane::ActiveApp::tracking)};
};
