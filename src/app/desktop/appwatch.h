#pragma once
// The watch on the focused application: the desktop applications found at its start, the windows
// open now and the one that has the focus, and whether the watch runs at all.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/common/command_result.h"
#include "app/common/events.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/sync.h"
#include "cvn/appwatch/app_info.h"
#include "cvn/appwatch/desktop_index.h"
#include "cvn/appwatch/watch_sink.h"
#include "framework/app.h"
#include "framework/ts_types.h"

namespace corvane {

using cvn::appwatch::AppIcon;
using cvn::appwatch::AppInfo;

// The kinds of focus watch; only the first three exist on Linux.
enum class Backend { WlrForeignToplevel, Niri, X11, WinForegroundEvents, MacWorkspaceActivation };
std::string_view backend_name(Backend backend);

struct TrackingActive {
  std::string backend;  // "WlrForeignToplevel", "Niri", "X11", ...
};
struct TrackingUnavailable {
  std::string reason;
};
using Tracking = std::variant<TrackingActive, TrackingUnavailable>;

// The applications of the windows open now, one per application, in catalogue order.
struct OpenApps {
  std::shared_ptr<base::Mutex<std::vector<cvn::appwatch::Window>>> windows;
  std::shared_ptr<const cvn::appwatch::DesktopIndex> index;
  std::shared_ptr<const std::unordered_map<std::string, AppInfo>> installed;  // by id

  [[nodiscard]] std::vector<AppInfo> list() const;
  [[nodiscard]] const AppInfo* find_installed(const std::string& id) const;
};

struct AppWatch {
  static constexpr std::string_view kTypePath = "corvane_lib::appwatch::AppWatch";
  AppWatch(std::vector<AppInfo> apps, Tracking tracking, OpenApps open = {})
      : apps(std::move(apps)), tracking(std::move(tracking)), open(std::move(open)) {}

  std::vector<AppInfo> apps;  // built when the watch started, in catalogue order; never changes
  // The focused application. A plain reader-writer lock: reading it must never stop the program.
  struct Focus {
    mutable std::shared_mutex mutex;
    std::optional<std::string> id;
  };
  Focus focused;
  Tracking tracking;
  OpenApps open;
};

// What `get_active_app` answers: the focused application and whether the watch runs.
struct ActiveApp {
  std::optional<std::string> app;
  Tracking tracking;
};

// The payload of "active-app": {"ActiveChanged": id or null}.
struct AppEvent {
  std::optional<std::string> active_changed;
};

// One focus-watch backend: the key CVN_APPWATCH_BACKEND names it by, the name its failures carry,
// and how it starts.
struct WatchBackend {
  std::string_view key;
  std::string_view display_name;
  Backend backend;
  std::function<std::expected<void, std::string>(cvn::appwatch::WatchSink)> start;
};

// wlr-foreign-toplevel, niri IPC, X11: tried in this order.
std::span<const WatchBackend> watch_backends();

// What the watch starts from: the environment and folders of the catalogue (and
// CVN_APPWATCH_BACKEND through the same lookup), the backends to try, and the clock the focus
// task's waits run on (it must outlive the task).
struct AppWatchStart {
  cvn::appwatch::CatalogueSources sources = cvn::appwatch::CatalogueSources::process();
  std::span<const WatchBackend> backends = watch_backends();
  base::Clock* clock = &base::real_clock();
};

// Setup step: indexes the desktop entries, starts the first backend that works here, registers
// `AppWatch` and the task that carries focus changes to smart layers and the page. Never fails.
void start_appwatch(const framework::App& app);
void start_appwatch(const framework::App& app, const AppWatchStart& start);

// list_apps, list_running_apps, get_active_app.
CommandRows appwatch_commands();
// "active-app".
EventRows appwatch_events();

}  // namespace corvane

template <>
struct base::json::Describe<cvn::appwatch::AppIcon> {
  static constexpr std::string_view name = "AppIcon";
  static constexpr auto fields =
      std::tuple{field("name", &cvn::appwatch::AppIcon::name), field("path", &cvn::appwatch::AppIcon::path)};
};

template <>
struct base::json::Describe<cvn::appwatch::AppInfo> {
  static constexpr std::string_view name = "AppInfo";
  static constexpr auto fields =
      std::tuple{field("id", &cvn::appwatch::AppInfo::id), field("name", &cvn::appwatch::AppInfo::name),
                 field("icon", &cvn::appwatch::AppInfo::icon),
                 field("startup_wm_class", &cvn::appwatch::AppInfo::startup_wm_class)};
};

template <>
struct base::json::Describe<corvane::AppEvent> {
  static constexpr std::string_view name = "AppEvent";
  static constexpr auto fields = std::tuple{field("ActiveChanged", &corvane::AppEvent::active_changed)};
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
