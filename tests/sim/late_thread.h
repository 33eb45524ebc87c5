#pragma once
// A thread still at work while the program ends, for the tests of statics that such a thread reads
// (made never to be destroyed, so that it may).
//
// The test program runs itself again with a variable of its choosing set (`run_again`). In that run,
// before main, `exit_under_late_thread` puts a hold in place, makes the statics, and lets exit destroy
// everything made after the hold; only then does the late thread run. Freed memory is filled with
// junk, so a static destroyed under the thread reads as junk. The late thread's verdict is the run's
// output.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

// Holds `late` back until exit has destroyed every static made after this call (`make` runs after
// the hold is in place), then runs it on a thread of its own, writes its verdict to standard output
// and ends the process with status 0.
[[noreturn]] inline void exit_under_late_thread(const std::function<void()>& make, std::function<std::string()> late) {
  static std::mutex gate;
  gate.lock();
  std::atexit([] {
    gate.unlock();
    for (;;) ::pause();  // the late thread ends the process
  });
  make();
  // Never destroyed: exit must not take the work from under its thread.
  std::thread([late = new std::function<std::string()>(std::move(late))] {
    std::lock_guard wait(gate);
    const std::string verdict = (*late)();
    (void)!::write(1, verdict.data(), verdict.size());
    ::_exit(0);
  }).detach();
  std::exit(0);
}

struct LateRun {
  std::string output;
  int status = -1;  // as pclose gives it
};

// Runs this program again with `assignment` ("NAME=value") in its environment, glibc's per-thread
// cache of freed blocks off (so that every freed block is filled) and freed memory filled with junk.
inline LateRun run_again(const std::string& assignment) {
  const std::string cmd = assignment + " GLIBC_TUNABLES=glibc.malloc.tcache_count=0 MALLOC_PERTURB_=165 /proc/" +
                          std::to_string(::getpid()) + "/exe";
  LateRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[64];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) run.output.append(buf, n);
  run.status = ::pclose(p);
  return run;
}

}  // namespace sim
