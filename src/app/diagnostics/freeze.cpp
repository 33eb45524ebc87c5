#include "app/diagnostics/freeze.h"

namespace corvane {

CommandRows freeze_commands() {
  using base::json::Json;
  CommandRows rows;
  rows.push_back(command<std::optional<FreezeNotice>>(
      "get_freeze_notice", Pool::Main, [](FreezeState& freeze) { return freeze.notice.get(); },
      State<FreezeState>{"freeze"}));
  rows.push_back(command<Json>(
      "save_freeze_report", Pool::Blocking,
      [](std::string, std::string, const framework::App&) { return unavailable("save_freeze_report"); },
      Arg<std::string>{"written"}, Arg<std::string>{"stamp"}, AppRef{}));
  rows.push_back(command<Json>(
      "send_freeze_report", Pool::Blocking,
      [](std::string, std::string, const framework::App&) { return unavailable("send_freeze_report"); },
      Arg<std::string>{"written"}, Arg<std::string>{"stamp"}, AppRef{}));
  return rows;
}

void setup_freeze(const framework::App& app) { app.emplace<FreezeState>(); }

}  // namespace corvane
