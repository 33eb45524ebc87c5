#pragma once
// Exit handling: when the event loop ends, a cable update is asked to stop and given 15 s, smart
// layers give the keyboard its own layer back, and the keyboard session worker is told to stop and
// given 500 ms to let go of the device. Nothing else is waited for.

#include <chrono>

#include "app/connection.h"
#include "app/flash.h"
#include "base/clock.h"
#include "framework/app.h"

namespace corvane {

inline constexpr std::chrono::seconds kCableUpdateStop{15};
inline constexpr std::chrono::milliseconds kSessionWorkerStop{500};

// The run-event callback: acts on the final exit event only.
void on_run_event(framework::App& app, const framework::RunEvent& event);

// The exit event's work, with its waits on `clock`.
void handle_exit(const framework::App& app, base::Clock& clock);

// Sets a running cable update's stop flag and waits up to 15 s for it to end; logs a warning when
// it does not.
void stop_cable_update(CableUpdate* cable, base::Clock& clock);

// Takes the session out of the state, closes its request channel and waits up to 500 ms for the
// worker to end (joined when it does, detached when it does not).
void stop_live_session(ConnectionState& connection, base::Clock& clock);

}  // namespace corvane
