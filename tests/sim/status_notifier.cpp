/*
 * Points this process's session bus at bus_'s private address and then spawns the watcher template
 * on it. The destructor stops that child, and host_script returns the path given by
 * CORVANE_STATUS_AREA_HOST.
 */
#include "sim/status_notifier.h"

#include <stdlib.h>

#include "sim/child.h"

namespace sim {

StatusNotifierWatcherMock::StatusNotifierWatcherMock() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  pid_ = spawn_dbusmock_template(CORVANE_STATUS_NOTIFIER_TEMPLATE,
                                 bus_.dir() + "/status-notifier-watcher.log",
                                 "the status area's stand-in did not start");
}

StatusNotifierWatcherMock::~StatusNotifierWatcherMock() { stop_child(pid_); }

std::string StatusNotifierWatcherMock::host_script() { return CORVANE_STATUS_AREA_HOST; }

}  // namespace sim
