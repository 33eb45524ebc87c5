#pragma once
// The desktop panel's status area for the tests: python3-dbusmock serving
// org.kde.StatusNotifierWatcher (the template status_notifier_watcher.py) on a private bus, which
// becomes this process's session bus (DBUS_SESSION_BUS_ADDRESS is set before anything here
// connects), and the panel's side that reads an item back (status_area_host.py). The bus and the
// watcher are started here and ended by their ids.
#include <sys/types.h>

#include <string>

#include "sim/bluez_mock.h"

namespace sim {

class StatusNotifierWatcherMock {
 public:
  StatusNotifierWatcherMock();
  ~StatusNotifierWatcherMock();
  StatusNotifierWatcherMock(const StatusNotifierWatcherMock&) = delete;
  StatusNotifierWatcherMock& operator=(const StatusNotifierWatcherMock&) = delete;

  // The panel's reader, run with /usr/bin/python3 and the bus name of the item's owner; it prints
  // the item, its menu and its picture as JSON (see the script).
  static std::string host_script();

 private:
  BluezMock bus_{false};  // a private bus only: no BlueZ on it
  pid_t pid_ = -1;
};

}  // namespace sim
