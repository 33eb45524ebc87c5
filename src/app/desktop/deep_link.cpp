#include "app/desktop/deep_link.h"

namespace corvane {

// Link handling comes with the desktop integration; until then only the state exists.
void setup_deep_links(const framework::App& app) { app.emplace<PendingLink>(); }

CommandRows deep_link_commands() {
  CommandRows rows;
  rows.push_back(command<std::optional<std::string>>(
      "take_flash_link", Pool::Main, [](PendingLink&) { return unavailable("take_flash_link"); },
      State<PendingLink>{"pending"}));
  return rows;
}

}  // namespace corvane
