#pragma once
// The Wayland foreign-toplevel watch with its thread's handle kept (start_wlr_watch lets it go).
#include <expected>
#include <string>

#include "base/worker.h"
#include "cvn/appwatch/watch_sink.h"

namespace cvn::appwatch {

// The start of start_wlr_watch, returning the thread "cvn-appwatch-wlr" instead of leaving it behind:
// a stop request wakes it where it waits for the compositor and ends it, as a closed channel or a
// finished manager does.
[[nodiscard]] std::expected<base::Worker, std::string> open_wlr_watch(WatchSink sink);

}  // namespace cvn::appwatch
