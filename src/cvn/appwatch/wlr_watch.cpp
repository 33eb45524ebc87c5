#include "cvn/appwatch/watch_sink.h"

namespace cvn::appwatch {

std::expected<void, std::string> start_wlr_watch(WatchSink) {
  return std::unexpected(std::string("not part of this build"));
}

}  // namespace cvn::appwatch
