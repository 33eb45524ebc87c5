/*
 * Installs the logger, pushes a start notice at Info level, and returns 0 as the exit status.
 */
#include "app/run.h"

#include "app/logs.h"
#include "base/activity_log.h"

namespace corvane {

int run() {
  install_logger();
  base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::app", "Corvane 2.1.1 started"));
  return 0;
}

}  // namespace corvane
