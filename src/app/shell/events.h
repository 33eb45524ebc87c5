#pragma once
// The events the native side sends the page: name and payload type, one list per module, so the
// interface's map of events follows from them.

#include <string>
#include <string_view>
#include <vector>

#include "framework/ts_types.h"

namespace corvane {

struct EventRow {
  std::string_view name;
  std::string (*payload_ts)(framework::TsTypes&);
};

template <class Payload>
EventRow event(std::string_view name) {
  return EventRow{name, [](framework::TsTypes& types) { return types.ref<Payload>(); }};
}

using EventRows = std::vector<EventRow>;

// Every module's events.
EventRows event_rows();

}  // namespace corvane
