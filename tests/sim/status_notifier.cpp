#include "sim/status_notifier.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "sim/child.h"

namespace sim {

StatusNotifierWatcherMock::StatusNotifierWatcherMock() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  try {
    pid_ = spawn_logged({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                         CORVANE_STATUS_NOTIFIER_TEMPLATE, "--parameters", R"({"ready_fd": 3})"},
                        bus_.dir() + "/status-notifier-watcher.log", ready[1]);
    ::close(ready[1]);
    (void)read_line(ready[0], std::chrono::seconds(20),
                    "the status area's stand-in did not start; see " + bus_.dir() + "/status-notifier-watcher.log");
  } catch (...) {
    ::close(ready[0]);
    stop_child(pid_);
    throw;
  }
  ::close(ready[0]);
}

StatusNotifierWatcherMock::~StatusNotifierWatcherMock() { stop_child(pid_); }

std::string StatusNotifierWatcherMock::host_script() { return CORVANE_STATUS_AREA_HOST; }

}  // namespace sim
