#pragma once
// corvane:// links: the flash link waiting for the interface to take it.

#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace corvane {

struct PendingLink {
  static constexpr std::string_view kTypePath = "corvane_lib::deep_link::PendingLink";
  base::Mutex<std::optional<std::string>> link;
};

}  // namespace corvane

#include "app/shell/command_result.h"
#include "framework/app.h"

namespace corvane {

// Setup step: registers `PendingLink`, the link scheme and the link handler, then handles the link
// the program was started with. Its failures become notices; it never fails setup.
void setup_deep_links(const framework::App& app);

// take_flash_link.
CommandRows deep_link_commands();

}  // namespace corvane
