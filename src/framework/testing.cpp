/*
 * Builds headless App instances and test hooks that reach the App's core through AppAccess.
 * headless_app fills an AppCore with the test's context, paths and services, and creates
 * autostart, updater and tray only when Services asks for them. HeldCalls claims the core's
 * held-calls slot for one command for as long as it lives. run and the destructor take tasks out
 * under the slot's mutex and call them after the lock is released.
 */
#include "framework/testing.h"

#include "framework/internal.h"

namespace framework::testing {

App headless_app(AppContext context, PathResolver paths, Services services) {
  auto core = std::make_shared<detail::AppCore>();
  core->self = core;
  core->context = std::move(context);
  core->paths = std::make_unique<PathResolver>(std::move(paths));
  core->clipboard = std::move(services.clipboard);
  core->dialog = std::move(services.dialogs);
  core->opener = std::move(services.opener);
  core->deep_link = std::move(services.deep_link);
  if (services.autostart) core->autostart = detail::make_autostart(*core);
  if (services.updater) core->updater = detail::make_updater(*core);
  // The tray factory gets the handler built from this core, so items chosen in its menu are sent
  // to this app.
  if (services.tray) core->tray = services.tray(detail::menu_handler(*core));
  return App(core);
}

bool restart_requested(const App& app) { return detail::AppAccess::core(app).restart_requested.load(); }

void end_loop(const App& app) { detail::AppAccess::core(app).loop_ended = true; }

HeldCalls::HeldCalls(const App& app, std::string command) : app_(app) {
  auto& held = detail::AppAccess::core(app_).held_calls;
  std::lock_guard lock(held.mutex);
  held.command = std::move(command);
  // Tasks left by an earlier holder are dropped, so this command's indexes start at 0.
  held.tasks.clear();
}

HeldCalls::~HeldCalls() {
  std::vector<Task> left;
  {
    auto& held = detail::AppAccess::core(app_).held_calls;
    std::lock_guard lock(held.mutex);
    held.command.reset();
    left = std::move(held.tasks);
    held.tasks.clear();
  }
  // Tasks run outside the lock, so a task that touches the held-calls state does not block on its
  // mutex.
  for (auto& task : left)
    if (task) task();
}

size_t HeldCalls::size() const {
  auto& held = detail::AppAccess::core(app_).held_calls;
  std::lock_guard lock(held.mutex);
  return held.tasks.size();
}

void HeldCalls::run(size_t i) {
  Task task;
  {
    auto& held = detail::AppAccess::core(app_).held_calls;
    std::lock_guard lock(held.mutex);
    if (i >= held.tasks.size()) return;
    task = std::move(held.tasks[i]);
    // The slot is set to null instead of erased, so later indexes keep their positions; running
    // the same index again finds null and does nothing.
    held.tasks[i] = nullptr;
  }
  if (task) task();
}

PathResolver paths_under_home(std::string identifier, const std::filesystem::path& home) {
  return PathResolver(
      std::move(identifier),
      [h = home.string()](const char* name) -> std::optional<std::string> {
        // Every other variable reads as unset.
        if (std::string_view(name) == "HOME") return h;
        return std::nullopt;
      },
      [] { return std::optional<std::string>(); });
}

}  // namespace framework::testing
