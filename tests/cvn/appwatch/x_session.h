#pragma once
// A virtual X display for the focus-watch tests: Xvfb, optionally openbox and xterm windows, each
// process stopped by its pid; DISPLAY names the display while the session lives.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/child.h"

namespace appwatch_test {

// A command's standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// A folder for logs and the display's own processes, each stopped by its pid.
class XSession {
 public:
  static constexpr std::chrono::seconds kBound{10};  // only a failing test waits this long

  XSession() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-x11-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pids_.push_back(sim::spawn_logged({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                                      log(), fds[1]));
    ::close(fds[1]);
    std::string number = sim::read_line(fds[0], kBound, "Xvfb did not start");
    ::close(fds[0]);
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~XSession() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) sim::stop_child(*it);
    ::unsetenv("DISPLAY");
    std::filesystem::remove_all(dir_);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  std::string log() const { return dir_ + "/session.log"; }
  pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
    pids_.push_back(sim::spawn_logged(argv, log(), keep_fd));
    return pids_.back();
  }
  // openbox, returning once it manages the display.
  void window_manager() {
    std::string fifo = dir_ + "/ready";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int ready = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    spawn({"/usr/bin/openbox", "--sm-disable", "--startup", "/bin/sh -c 'echo up > " + fifo + "'"});
    EXPECT_EQ(sim::read_line(ready, kBound, "openbox did not start"), "up");
    ::close(ready);
    managed_ = true;
  }
  // An xterm named `instance` of `class_name`; its window id (as xdotool writes it) once it is mapped.
  // Under the window manager, also once it has the focus: openbox focuses a new window when it has
  // managed it, which can come after the test has already activated another one.
  std::string xterm(const std::string& instance, const std::string& class_name) {
    spawn({"/usr/bin/xterm", "-name", instance, "-class", class_name});
    std::string id = run("xdotool search --sync --onlyvisible --classname '^" + instance + "$' | head -n1");
    if (!id.empty()) id.pop_back();
    if (managed_ && !id.empty()) activate(id);
    return id;
  }
  // Gives `window` the focus; returns once the window manager has done so.
  static void activate(const std::string& window) { run("xdotool windowactivate --sync " + window); }

 private:
  std::string dir_;
  std::vector<pid_t> pids_;
  bool managed_ = false;
};

}  // namespace appwatch_test
