#include "app/connection/listeners.h"

#include <algorithm>

#include "app/connection/connection.h"
#include "app/shell/events.h"

namespace corvane {

std::vector<ConnectionListener*> connection_listeners(const framework::App& app) {
  auto listeners = app.provided<ConnectionListener>();
  std::ranges::stable_sort(listeners, {}, [](const ConnectionListener* l) { return l->listener(); });
  return listeners;
}

void tell_connection_event(const framework::App& app, const SessionNews& news) {
  auto to_page = [&] { send_event(app, "connection-event", base::json::to_json(news.event)); };
  if (std::holds_alternative<cvn::transport::event::Key>(news.event)) return to_page();
  bool page_told = false;
  for (ConnectionListener* listener : connection_listeners(app)) {
    if (!page_told && listener->listener() > Listener::Page) {
      to_page();
      page_told = true;
    }
    listener->connection_event(app, news);
  }
  if (!page_told) to_page();
}

void tell_connection_closing(const framework::App& app) {
  for (ConnectionListener* listener : connection_listeners(app)) listener->connection_closing(app);
}

void tell_devices_changed(const framework::App& app) {
  for (ConnectionListener* listener : connection_listeners(app)) listener->devices_changed(app);
}

}  // namespace corvane
