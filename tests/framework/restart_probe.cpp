// Stands in for the installed program during its own update: started from its installed path, it
// writes "ready" to fd 3 and waits for SIGUSR1 (meanwhile the test puts a new program file in its
// place, as a package manager does), then restarts the way the program does after an update.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "framework/internal.h"

int main(int, char** argv) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  if (::write(3, "ready\n", 6) != 6) return 2;
  int signal = 0;
  if (sigwait(&usr1, &signal) != 0) return 2;
  sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
  const int error = framework::detail::exec_launch_executable(argv);
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(error));
  return 3;
}
