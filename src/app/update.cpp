/*
 * Command bodies for self-update: the package version, the found update as {"version": text} or
 * null when none is pending, and two commands that answer only as unavailable.
 */
#include "app/update.h"

namespace corvane {

CommandResult app_version(const framework::App& app) { return app.context().package.version; }

CommandResult get_pending_update(PendingUpdate& pending) {
  auto found = pending.found->get();
  if (!found) return nullptr;
  return base::json::Json{{"version", found->version}};
}

CommandResult check_for_update(const framework::App&) { return unavailable("check_for_update"); }
CommandResult install_update(const framework::App&, PendingUpdate&) { return unavailable("install_update"); }

}  // namespace corvane
