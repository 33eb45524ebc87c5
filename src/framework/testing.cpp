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
  if (services.autostart) core->autostart = detail::make_autostart(*core);
  return App(core);
}

bool restart_requested(const App& app) { return detail::AppAccess::core(app).restart_requested.load(); }

}  // namespace framework::testing
