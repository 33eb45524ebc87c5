/*
 * Starts the dbusmock file-manager template on the private bus, pointing this process's session
 * bus at it first, and keeps a control connection for reading the mock's recorded calls. The
 * destructor drops that connection before stopping the child.
 */
#include "sim/file_manager.h"

#include <stdlib.h>

#include "sim/child.h"

namespace sim {

FileManagerMock::FileManagerMock() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  pid_ = spawn_dbusmock_template(CORVANE_FILE_MANAGER_TEMPLATE,
                                 bus_.dir() + "/file-manager.log",
                                 "the file manager's stand-in did not start");
  control_ = sdbus::createSessionBusConnectionWithAddress(bus_.address());
}

FileManagerMock::~FileManagerMock() {
  control_.reset();
  stop_child(pid_);
}

// Reads the call log through GetCalls on the mock interface and keeps only ShowItems calls with
// exactly two arguments, taken as the URI list and the startup id.
std::vector<FileManagerMock::Shown> FileManagerMock::shown_items() {
  std::vector<sdbus::Struct<uint64_t, std::string, std::vector<sdbus::Variant>>> calls;
  auto proxy = sdbus::createProxy(*control_, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1");
  proxy->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
  std::vector<Shown> out;
  for (auto& call : calls) {
    auto& args = std::get<2>(call);
    if (std::get<1>(call) != "ShowItems" || args.size() != 2) continue;
    out.push_back({args[0].get<std::vector<std::string>>(), args[1].get<std::string>()});
  }
  return out;
}

}  // namespace sim
