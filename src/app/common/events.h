#pragma once
// The events the native side sends the page: name and payload type, one list per module, so the
// interface's map of events follows from them; and the one way every module sends them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/json_value.h"
#include "framework/app.h"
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

// Sends an event to the interface (and to an `EventTap` when the tests registered one). An event
// that cannot be sent is logged as the warning "failed to emit {name}: {error}" under `target`, by
// default the module that owns the event, and the caller goes on.
void send_event(const framework::App& app, std::string_view name, const base::json::Json& payload);
void send_event(const framework::App& app, std::string_view name, const base::json::Json& payload,
                std::string_view target);

// The tests' view of what reached the interface: every event sent, as (name, compact JSON).
struct EventTap {
  base::Sender<std::pair<std::string, std::string>> sent;
};

}  // namespace corvane
