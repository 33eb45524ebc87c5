#pragma once
// Exit handling: when the event loop ends, each module that holds something running stops it, in
// this order: a cable update is asked to stop and given 15 s, smart layers give the keyboard its own
// layer back, the keyboard session worker is told to stop and given 500 ms to let go of the device,
// and the device watches are told to stop. Nothing else is waited for.

#include "base/clock.h"
#include "framework/app.h"

namespace corvane {

// The run-event callback: acts on the final exit event only.
void on_run_event(framework::App& app, const framework::RunEvent& event);

// The exit event's work, with its waits on `clock`.
void handle_exit(const framework::App& app, base::Clock& clock);

// Ends the process with `status` once the exit handling is done: flushes the standard streams and
// leaves without running static destructors, since threads nobody waits for (device watches, a
// session worker that did not stop in time) may still be logging.
[[noreturn]] void end_process(int status);

}  // namespace corvane
