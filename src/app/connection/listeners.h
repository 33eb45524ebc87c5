#pragma once
// What the connection tells the rest of the program, and who listens.
//
// The connection names no feature. A feature that reacts to the connection stores, in its setup
// step, a state that provides `ConnectionListener` (framework::Provides); setup then gives the order
// in which they hear (`set_listener_order`), with the page, which gets the interface's
// "connection-event", at its place. A flash that holds the devices stores a state that provides
// `DeviceHold`; the connection asks it before acting on an arrival.

#include <string_view>
#include <vector>

#include "app/connection/device_map.h"
#include "cvn/transport/session.h"
#include "framework/app.h"

namespace corvane {

// An event of the live connection as the listeners hear it. `keyboard`: the keyboard it belongs to
// (a session's own event, or the end of a session that was open); nothing for the end of an
// attempt. `transport`: that keyboard's transport.
struct SessionNews {
  const cvn::transport::ConnectionEvent& event;
  const DeviceId* keyboard = nullptr;
  Transport transport = Transport::Usb;
};

class ConnectionListener {
 public:
  virtual ~ConnectionListener() = default;
  // The connection is about to close on its own account; the session is still open.
  virtual void connection_closing(const framework::App&) {}
  // An event of the connection (never a key event).
  virtual void connection_event(const framework::App&, const SessionNews&) {}
  // The device map changed: a device arrived or left (after the policy acted on it), or a
  // device's battery changed.
  virtual void devices_changed(const framework::App&) {}
};

class DeviceHold {
 public:
  virtual ~DeviceHold() = default;
  // While true, arrivals wait (flush_deferred_arrivals hands them on) and the connection stays
  // where it is.
  virtual bool holds_devices() = 0;
  // A device arrived, before the policy sees it (it may be the bootloader a flash waits for).
  virtual void device_arrived(const framework::App& app, const DeviceInfo& device) = 0;
};

// The order in which the listeners hear each piece of news (a listener hears only what it reacts
// to), given once by setup. Without one (a test that runs no setup) the page hears first, then the
// listeners in the order their states were stored.
struct ListenerOrder {
  static constexpr std::string_view kTypePath = "corvane_lib::connection::ListenerOrder";
  std::vector<ConnectionListener*> listeners;
};

// The page's place in the order: it sends each event to the interface as "connection-event".
ConnectionListener* page_listener();

// Stores the order; every listener of `app` and the page are named in it once.
void set_listener_order(const framework::App& app, std::vector<ConnectionListener*> listeners);

// The listeners of `app`, the page among them, in the order they hear.
std::vector<ConnectionListener*> connection_listeners(const framework::App& app);

// Tells every listener, in order, and the page at its place; a key event goes to the page alone.
void tell_connection_event(const framework::App& app, const SessionNews& news);
void tell_connection_closing(const framework::App& app);
void tell_devices_changed(const framework::App& app);

}  // namespace corvane
