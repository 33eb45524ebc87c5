/*
 * Every outgoing event goes through one function. It first copies the event, as its name and
 * compact JSON, to an EventTap if one is in the app's state. It then emits the event to the page,
 * and on failure logs a warning under a target chosen from a fixed table by event name.
 */
#include "app/common/events.h"

#include "base/log.h"

namespace corvane {
namespace {

// Whose warning an event that cannot be sent is; an empty target drops it unlogged (the tray's
// request to open the live view).
constexpr std::pair<std::string_view, std::string_view> kEmitTargets[] = {
    {"connection-event", "corvane_lib::connection"}, {"pinned", "corvane_lib::connection"},
    {"device-event", "corvane_lib::device"},         {"smart-layers", "corvane_lib::smart_layers"},
    {"freeze-notice", "corvane_lib::freeze"},        {"flash-state", "corvane_lib::flash"},
    {"flash-progress", "corvane_lib::flash"},        {"flash-update-progress", "corvane_lib::flash"},
    {"battery-recorder", "corvane_lib::battery"},    {"battery-sample", "corvane_lib::battery"},
    {"radio-offer", "corvane_lib::radio"},           {"open-live-view", ""},
    {"update-progress", "corvane_lib::update"},
    {"active-app", "corvane_lib::appwatch"},
};

// Linear scan of the table. A name not listed falls back to the device module's target, so an
// unlisted event's failure is still logged.
std::string_view emit_target(std::string_view name) {
  for (const auto& [event, target] : kEmitTargets)
    if (event == name) return target;
  return "corvane_lib::device";
}

}  // namespace

void send_event(const framework::App& app, std::string_view name, const base::json::Json& payload) {
  send_event(app, name, payload, emit_target(name));
}

void send_event(const framework::App& app, std::string_view name, const base::json::Json& payload,
                std::string_view target) {
  // The tap records the event before it is emitted, whether or not emitting then succeeds.
  if (auto* tap = app.try_state<EventTap>()) tap->sent.send({std::string(name), base::json::dump_compact(payload)});
  auto sent = app.emit_json(name, payload);
  if (!sent && !target.empty()) base::warn(target, "failed to emit {}: {}", name, sent.error().text());
}

}  // namespace corvane
