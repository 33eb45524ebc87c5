#pragma once
// USB telemetry reads of the connected keyboard.

#include "framework/app.h"

namespace corvane {

// Setup step: starts the detached thread "cvn-usb-telemetry"; a thread that cannot start is only
// logged. Never fails setup.
void start_usb_telemetry(const framework::App& app);

}  // namespace corvane
