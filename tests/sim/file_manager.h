#pragma once
// The desktop's file manager for the tests: python3-dbusmock serving org.freedesktop.FileManager1
// (the template file_manager1.py) on a private bus, which becomes this process's session bus
// (DBUS_SESSION_BUS_ADDRESS is set before anything here connects). Both processes are started here
// and ended by their ids.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "sim/bluez_mock.h"

namespace sim {

class FileManagerMock {
 public:
  FileManagerMock();
  ~FileManagerMock();
  FileManagerMock(const FileManagerMock&) = delete;
  FileManagerMock& operator=(const FileManagerMock&) = delete;

  // Each ShowItems call so far: the URIs it was given, then its startup id.
  struct Shown {
    std::vector<std::string> uris;
    std::string startup_id;
    bool operator==(const Shown&) const = default;
  };
  std::vector<Shown> shown_items();

 private:
  BluezMock bus_{false};  // a private bus only: no BlueZ on it
  pid_t pid_ = -1;
  std::unique_ptr<sdbus::IConnection> control_;
};

}  // namespace sim
