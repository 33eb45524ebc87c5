/*
 * Carries connection news to the listeners in one fixed order. The page is a single static
 * listener that forwards each event to the interface as "connection-event". set_listener_order
 * checks the order setup gives and stores it; connection_listeners reads it back, or, without one,
 * puts the page first and then the provided listeners. The tell functions walk that list.
 */
#include "app/connection/listeners.h"

#include <algorithm>

#include "app/connection/connection.h"
#include "app/common/events.h"
#include "base/fatal.h"

namespace corvane {

namespace {

struct PageListener final : ConnectionListener {
  void connection_event(const framework::App& app, const SessionNews& news) override {
    send_event(app, "connection-event", base::json::to_json(news.event));
  }
};

}  // namespace

ConnectionListener* page_listener() {
  static PageListener page;
  return &page;
}

void set_listener_order(const framework::App& app, std::vector<ConnectionListener*> listeners) {
  auto provided = app.provided<ConnectionListener>();
  provided.push_back(page_listener());
  auto named = [&](ConnectionListener* l) { return std::ranges::count(listeners, l) == 1; };
  // With equal sizes and each provided listener counted exactly once, the order is a permutation.
  // For example, {A, page, B} passes for provided {A, B, page}, while {A, A, page} fails because B
  // counts 0.
  if (listeners.size() != provided.size() || !std::ranges::all_of(provided, named)) {
    base::fatal("the listener order must name every listener of the connection and the page once");
  }
  app.emplace<ListenerOrder>(ListenerOrder{std::move(listeners)});
}

std::vector<ConnectionListener*> connection_listeners(const framework::App& app) {
  if (auto* order = app.try_state<ListenerOrder>()) return order->listeners;
  auto listeners = app.provided<ConnectionListener>();
  listeners.insert(listeners.begin(), page_listener());
  return listeners;
}

void tell_connection_event(const framework::App& app, const SessionNews& news) {
  // Key events skip the order and reach the page only.
  if (std::holds_alternative<cvn::transport::event::Key>(news.event)) return page_listener()->connection_event(app, news);
  for (ConnectionListener* listener : connection_listeners(app)) listener->connection_event(app, news);
}

void tell_connection_closing(const framework::App& app) {
  for (ConnectionListener* listener : connection_listeners(app)) listener->connection_closing(app);
}

void tell_devices_changed(const framework::App& app) {
  for (ConnectionListener* listener : connection_listeners(app)) listener->devices_changed(app);
}

}  // namespace corvane
