#include "app/desktop/deep_link.h"

#include <expected>
#include <utility>

#include <fmt/format.h>

#include "app/desktop/tray_menu.h"
#include "app/common/window.h"
#include "base/activity_log.h"
#include "framework/links.h"

namespace corvane {

namespace {

constexpr std::string_view kLogTarget = "corvane::app";

void push_link_entry(base::LogLevel level, std::string message, std::string detail) {
  auto entry = base::new_log_entry(level, std::string(kLogTarget), std::move(message));
  entry.detail = std::move(detail);
  base::push_log_entry(std::move(entry));
}

// The links as a URL parser writes them out; the first that is no URL fails the whole list.
std::expected<std::vector<std::string>, std::string> serialized_links(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    auto text = framework::serialize_url(url);
    if (!text) return std::unexpected(fmt::format("{}: {}", url, text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::string> take_flash_link(PendingLink& pending) {
  auto taken = std::exchange(*pending.link.lock(), std::nullopt);
  if (!taken) return std::nullopt;
  return flash_link_text(*taken);
}

}  // namespace

std::string flash_link_text(const cvn::cloud::FlashLink& link) {
  return fmt::format("corvane://flash?geometry={}&layout={}&revision={}", cvn::cloud::slug(link.geometry), link.layout,
                     link.revision);
}

void handle_deep_links(const framework::App& app, const std::vector<std::string>& urls) {
  std::optional<cvn::cloud::FlashLink> accepted;
  for (const auto& url : urls) {
    auto link = cvn::cloud::parse_flash_link(url);
    if (!link) {
      push_link_entry(base::LogLevel::Warn, "Ignored a corvane:// link", link.error().text());
      continue;
    }
    accepted = std::move(*link);
  }
  if (!accepted) return;
  push_link_entry(base::LogLevel::Info, "Opened a flash link from Vexa",
                  fmt::format("geometry {}, layout {}, revision {}", cvn::cloud::slug(accepted->geometry),
                              accepted->layout, accepted->revision));
  *app.state<PendingLink>().link.lock() = std::move(*accepted);
  // No page may be listening yet (a start-up link); the link waits for take_flash_link all the same.
  (void)app.emit("flash-link", "null");
  show_main_window(app);
}

void setup_deep_links(const framework::App& app) {
  if (app.try_state<PendingLink>() == nullptr) app.emplace<PendingLink>();
  auto& links = app.deep_link();
  if (auto registered = links.register_schemes(); !registered)
    push_link_entry(base::LogLevel::Warn, "Couldn't register corvane:// links", registered.error());
  if (app.state<PendingLink>().listening.exchange(true)) return;
  // Listening first: a link handed over from here on is not lost. Both this and the start-up link
  // run on the main thread, where the listener is called too, so neither overtakes the other.
  links.on_open_url([app](std::vector<std::string> urls) {
    auto serialized = serialized_links(urls);
    if (!serialized) return;  // not a list of URLs: dropped without a word
    handle_deep_links(app, *serialized);
  });
  // Read once: a later launch's link replaces what get_current answers.
  auto current = links.get_current();
  if (!current) return;
  auto serialized = serialized_links(*current);
  if (!serialized) {
    push_link_entry(base::LogLevel::Warn, "Couldn't read the start-up link", serialized.error());
    return;
  }
  handle_deep_links(app, *serialized);
}

CommandRows deep_link_commands() {
  CommandRows rows;
  rows.push_back(command<std::optional<std::string>>("take_flash_link", Pool::Main, take_flash_link,
                                                     State<PendingLink>{"pending"}));
  return rows;
}

EventRows deep_link_events() { return {event<NoPayload>("flash-link")}; }

}  // namespace corvane
