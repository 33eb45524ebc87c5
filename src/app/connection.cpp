#include "app/connection.h"

namespace corvane {

bool ConnectionFields::reset() {
  bool was_connected = device.has_value() || session.has_value();
  session.reset();
  device.reset();
  layout_id.reset();
  revision_id.reset();
  ++generation;
  status = ConnectionPhase::Idle;
  return was_connected;
}

void connect_on_startup(const framework::App&) {}

CommandResult connect_to_device(const framework::App&, std::string) { return unavailable("connect_device"); }
CommandResult disconnect_device(const framework::App&) { return unavailable("disconnect_device"); }
CommandResult get_connection(ConnectionState&) { return unavailable("get_connection"); }

}  // namespace corvane
