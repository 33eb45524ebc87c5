#include "app/diagnostics/usb_telemetry.h"

namespace corvane {

// The telemetry worker comes with the diagnostics; there is nothing to read without it.
void start_usb_telemetry(const framework::App&) {}

}  // namespace corvane
