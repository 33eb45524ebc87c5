#pragma once
// corvane:// links: the scheme registered with the desktop, the links the program was started with
// and the ones handed over while it runs; the flash link waiting for the interface to take it.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/command_result.h"
#include "app/common/events.h"
#include "base/sync.h"
#include "cvn/cloud/flash_link.h"
#include "framework/app.h"

namespace corvane {

struct PendingLink {
  static constexpr std::string_view kTypePath = "corvane_lib::deep_link::PendingLink";
  // The last accepted link the interface has not taken yet.
  base::Mutex<std::optional<cvn::cloud::FlashLink>> link;
  // Set by the first setup, which reads the start-up link and starts listening; a later setup does
  // neither again (the framework's current link is by then a later launch's).
  std::atomic<bool> listening{false};
};

// "corvane://flash?geometry={}&layout={}&revision={}".
std::string flash_link_text(const cvn::cloud::FlashLink& link);

// Setup step, on the main thread: registers `PendingLink` and the link scheme, starts listening for
// links handed over later, then handles the link the program was started with. Its failures become
// log entries; it never fails setup.
void setup_deep_links(const framework::App& app);

// One batch of links, each already written out as a URL (framework::serialize_url): refused ones
// are logged, the last flash link of the batch is kept for the interface, announced with
// "flash-link", and the main window comes to the front.
void handle_deep_links(const framework::App& app, const std::vector<std::string>& urls);

// take_flash_link.
CommandRows deep_link_commands();

// "flash-link" (payload null).
EventRows deep_link_events();

}  // namespace corvane
