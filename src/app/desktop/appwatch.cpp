#include "app/desktop/appwatch.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "app/desktop/smart_layers.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/worker.h"

namespace corvane {

namespace aw = cvn::appwatch;

std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::WlrForeignToplevel: return "WlrForeignToplevel";
    case Backend::Niri: return "Niri";
    case Backend::X11: return "X11";
    case Backend::WinForegroundEvents: return "WinForegroundEvents";
    case Backend::MacWorkspaceActivation: return "MacWorkspaceActivation";
  }
  return "";
}

std::span<const WatchBackend> watch_backends() {
  static const WatchBackend backends[] = {
      {"wlr", "wlr-foreign-toplevel", Backend::WlrForeignToplevel, aw::start_wlr_watch},
      {"niri", "niri IPC", Backend::Niri, aw::start_niri_watch},
      {"x11", "X11", Backend::X11, aw::start_x11_watch},
  };
  return backends;
}

const AppInfo* OpenApps::find_installed(const std::string& id) const {
  if (!installed) return nullptr;
  const auto it = installed->find(id);
  return it == installed->end() ? nullptr : &it->second;
}

std::vector<AppInfo> OpenApps::list() const {
  if (!windows || !index) return {};
  const std::vector<aw::Window> open = *windows->lock();
  std::vector<AppInfo> apps;
  std::set<std::string> taken;
  for (const auto& window : open) {
    auto key = aw::window_key(*index, window);
    if (!key || !taken.insert(*key).second) continue;
    if (const AppInfo* app = find_installed(*key))
      apps.push_back(*app);
    else
      apps.push_back(AppInfo{.id = *key, .name = *key, .icon = std::nullopt, .startup_wm_class = std::nullopt});
  }
  std::ranges::sort(apps, aw::compare_apps);
  return apps;
}

namespace {

bool same_key_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// The first backend that starts, among those CVN_APPWATCH_BACKEND allows.
Tracking start_first_backend(const AppWatchStart& start, const aw::WatchSink& sink) {
  auto named = start.sources.env("CVN_APPWATCH_BACKEND");
  if (named && (named->empty() || !base::utf8_valid(*named))) named.reset();
  std::vector<std::string> reasons;
  for (const WatchBackend& backend : start.backends) {
    if (named && !same_key_ignoring_ascii_case(backend.key, *named)) continue;
    auto started = backend.start(sink);
    if (started) return TrackingActive{std::string(backend_name(backend.backend))};
    reasons.push_back(std::string(backend.display_name) + ": " + started.error());
  }
  if (reasons.empty()) return TrackingUnavailable{"no backend named by CVN_APPWATCH_BACKEND"};
  std::string joined;
  for (const auto& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
  return TrackingUnavailable{"this desktop session offers no way to report the focused window (" + joined + ")"};
}

// Window managers pass through "no window" on the way from one window to the next (openbox sets
// _NET_ACTIVE_WINDOW to 0 first). A "no window" that another focus replaces within this time never
// counts: smart layers go from one linked layer straight to the next.
constexpr std::chrono::milliseconds kFocusBurst{150};

// Each change of the focused application, in order: stored, handed to smart layers, sent to the
// page. Ends when the last backend's sender is gone.
void watch_active_app(const framework::App& app, base::Receiver<std::optional<std::string>> changes,
                      base::Clock& clock) {
  for (auto item = changes.recv(); item; item = changes.recv()) {
    // No channel item repeats the one before it, so a "no window" is followed by a window, if at all.
    if (!item->has_value())
      if (auto next = changes.recv_for(kFocusBurst, clock)) item = std::move(next);
    auto& watch = app.state<AppWatch>();
    {
      std::unique_lock lock(watch.focused.mutex);
      watch.focused.id = *item;
    }
    apply_smart_layers(app, false);
    send_event(app, "active-app", base::json::to_json(AppEvent{std::move(*item)}));
  }
}

}  // namespace

void start_appwatch(const framework::App& app) { start_appwatch(app, AppWatchStart{}); }

void start_appwatch(const framework::App& app, const AppWatchStart& start) {
  aw::Catalogue catalogue = aw::build_catalogue(start.sources);
  auto index = std::make_shared<const aw::DesktopIndex>(std::move(catalogue.index));
  auto [sink, changes] = aw::WatchSink::make(index);
  Tracking tracking = start_first_backend(start, sink);

  auto installed = std::make_shared<std::unordered_map<std::string, AppInfo>>();
  for (const auto& entry : catalogue.apps) installed->emplace(entry.id, entry);
  OpenApps open{.windows = sink.windows, .index = index, .installed = std::move(installed)};
  const std::optional<std::string> focused = *sink.focused->lock();
  // Only a running backend keeps a sender: without one the task below ends at once.
  sink.changes.reset();
  if (app.emplace<AppWatch>(std::move(catalogue.apps), std::move(tracking), std::move(open)))
    app.state<AppWatch>().focused.id = focused;

  auto task = base::Worker::spawn("app-active-app", [app, changes = std::move(changes), clock = start.clock](base::StopToken) mutable {
    watch_active_app(app, std::move(changes), *clock);
  });
  if (!task) base::warn("corvane_lib::appwatch", "could not start the focused-application task: {}", task.error().text());
  else task->detach();
}

CommandRows appwatch_commands() {
  const State<AppWatch> apps{"apps"};
  CommandRows rows;
  rows.push_back(command<std::vector<AppInfo>>("list_apps", Pool::Main, [](AppWatch& watch) { return watch.apps; }, apps));
  // The window list is read on the blocking pool; a provider that fails answers null.
  rows.push_back(command<std::optional<std::vector<AppInfo>>>(
      "list_running_apps", Pool::Blocking,
      [](AppWatch& watch) -> std::optional<std::vector<AppInfo>> {
        try {
          return watch.open.list();
        } catch (const std::exception&) {
          return std::nullopt;
        }
      },
      apps));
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

EventRows appwatch_events() { return {event<AppEvent>("active-app")}; }

}  // namespace corvane
