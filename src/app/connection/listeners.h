#pragma once
// What the connection tells the rest of the program, and who listens.
//
// The connection names no feature. A feature that reacts to the connection stores, in its setup
// step, a state that provides `ConnectionListener` (framework::Provides); the connection finds
// every such state and tells each what happened, in the order of `Listener`. A flash that holds the
// devices stores a state that provides `DeviceHold`; the connection asks it before acting on an
// arrival.

#include <cstdint>

#include "app/connection/device.h"
#include "cvn/transport/session.h"
#include "framework/app.h"

namespace corvane {

// The order in which listeners hear each piece of news; a listener hears only what it reacts to.
// `Page` is no listener: it is where the interface gets its "connection-event".
enum class Listener : uint8_t { SmartLayers, Radio, Freeze, Page, Battery, Tray };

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
  // Its place in the order.
  virtual Listener listener() const = 0;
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

// The listeners of `app`, in the order they hear.
std::vector<ConnectionListener*> connection_listeners(const framework::App& app);

// Tells every listener, in order, and the page at its place; a key event goes to the page alone.
void tell_connection_event(const framework::App& app, const SessionNews& news);
void tell_connection_closing(const framework::App& app);
void tell_devices_changed(const framework::App& app);

}  // namespace corvane
