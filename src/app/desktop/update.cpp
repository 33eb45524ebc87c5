/*
 * Lists the four self-update commands and registers the PendingUpdate state they name "pending".
 * Only get_pending_update reads that state, copying the found update under its lock; the two
 * network commands answer through unavailable with their own names.
 */
#include "app/desktop/update.h"

namespace corvane {

CommandRows update_commands() {
  using base::json::Json;
  CommandRows rows;
  rows.push_back(command<std::string>(
      "app_version", Pool::Main, [](const framework::App& app) { return app.context().package.version; }, AppRef{}));
  rows.push_back(command<Json>(
      "check_for_update", Pool::Blocking, [](const framework::App&) { return unavailable("check_for_update"); }, AppRef{}));
  rows.push_back(command<std::optional<UpdateInfo>>(
      "get_pending_update", Pool::Main, [](PendingUpdate& pending) { return pending.found.get(); },
      State<PendingUpdate>{"pending"}));
  rows.push_back(command<Json>(
      "install_update", Pool::Blocking, [](PendingUpdate&, const framework::App&) { return unavailable("install_update"); },
      State<PendingUpdate>{"pending"}, AppRef{}));
  return rows;
}

// Registers the state that get_pending_update and install_update take as "pending".
void setup_update(const framework::App& app) { app.emplace<PendingUpdate>(); }

}  // namespace corvane
