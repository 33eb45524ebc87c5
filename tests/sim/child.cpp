/*
 * Runs test daemons as child processes: starts them with output in a log file, stops or awaits
 * them, and reads a ready line from a pipe. spawn_dbusmock_template combines these: it starts
 * dbusmock with a template, hands it a pipe's write end as descriptor 3 and waits for the template
 * to write a line there.
 */
#include "sim/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

extern char** environ;

namespace sim {

pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log, int keep_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin reads /dev/null, stdout appends to the log (created with mode 0600), stderr follows
  // stdout, and keep_fd reaches the child as descriptor 3.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is used as a path with no PATH search; the child inherits this process's environment,
  // including variables set here.
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void stop_child(pid_t& pid) {
  // waitpid reaps the child, and resetting pid makes a second call do nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

std::optional<int> wait_child(pid_t& pid, std::chrono::milliseconds wait) {
  if (pid <= 0) return std::nullopt;
  // The process's own descriptor turns readable when it ends.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Rounded up, so 0.4 ms left waits 1 ms rather than returning at once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // Repeats only on EINTR; if pidfd_open fails, the check below runs without waiting.
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) >= 0 || errno != EINTR) break;
    }
    ::close(fd);
  }
  int status = 0;
  // Still running: nullopt and pid is kept; otherwise the raw wait status is returned.
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  pid = -1;
  return status;
}

std::string read_line(int fd, std::chrono::milliseconds wait, const std::string& what) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Reads one byte at a time; a timeout or end of stream throws `what`, and the newline is not
    // included.
    if (left.count() <= 0) throw std::runtime_error(what);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error(what);
    if (c == '\n') return out;
    out += c;
  }
}

pid_t spawn_dbusmock_template(const std::string& template_path, const std::string& log, const std::string& what) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  pid_t pid = -1;
  try {
    pid = spawn_logged({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", template_path, "--parameters",
                        R"({"ready_fd": 3})"},
                       log, ready[1]);
    ::close(ready[1]);
    ready[1] = -1;
    (void)read_line(ready[0], std::chrono::seconds(20), what + "; see " + log);
  } catch (...) {
    if (ready[1] >= 0) ::close(ready[1]);
    ::close(ready[0]);
    stop_child(pid);
    throw;
  }
  ::close(ready[0]);
  return pid;
}

}  // namespace sim
