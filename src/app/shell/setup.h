#pragma once
// The one-time setup, run on the main thread when the event loop is ready. Each module's step
// registers its shared states, in a fixed order: later steps, and the threads the device layer
// starts, rely on the states of earlier steps being there.
//
// Setup fails in three cases only: a configuration, data or cache directory that cannot be
// determined ("unknown path"), a failing window request (decorations off, minimize, show), and the
// device layer's start. Everything later is logged or becomes a notice.

#include <expected>
#include <string>

#include "framework/app.h"

namespace corvane {

std::expected<void, std::string> setup(framework::App& app);

}  // namespace corvane
