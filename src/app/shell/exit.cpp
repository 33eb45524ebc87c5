/*
 * Runs each module's exit step in a fixed order when the event loop ends, and ends the process
 * without static destruction.
 */
#include "app/shell/exit.h"

#include <cstdio>
#include <cstdlib>

#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/desktop/smart_layers.h"
#include "app/flash/flash.h"

namespace corvane {

// What each module stops at exit, in order.
constexpr void (*kExitSteps[])(const framework::App&, base::Clock&) = {
    exit_flash,         //
    exit_smart_layers,  //
    exit_connection,    //
    exit_device,
};

void handle_exit(const framework::App& app, base::Clock& clock) {
  for (auto step : kExitSteps) step(app, clock);
}

void end_process(int status) {
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors and flushes nothing itself, which is why
  // fflush(nullptr) flushes every open output stream first.
  std::_Exit(status);
}

void on_run_event(framework::App& app, const framework::RunEvent& event) {
  if (event.kind != framework::RunEvent::Kind::Exit) return;
  handle_exit(app, base::real_clock());
}

}  // namespace corvane
