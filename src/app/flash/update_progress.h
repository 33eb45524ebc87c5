#pragma once
// A wireless update's progress as the user sees it. The update engine sends its own `dorn::update::UpdateEvent`
// values to a `ProgressCallback`, which converts them (`progress_text`) into `UpdateProgress`; the
// flash run's handler (`on_update_progress`) logs each one, moves the update part of `FlashRun` on
// and tells the interface: "flash-update-progress" for byte progress, "flash-state" for the rest.
//
// Threads: calls arrive on the update's blocking task, one at a time. FlashRun is locked only for
// the change; the log entry is pushed before and the event sent after, with no lock held.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/flash/flash.h"
#include "app/common/events.h"
#include "dorn/update/update_events.h"
#include "dorn/update/records.h"
#include "framework/app.h"
#include "framework/ts_types.h"

namespace corvane {

namespace update_progress {
struct Step {
  UpdatePhase phase;
  bool operator==(const Step&) const = default;
};
struct Wait {
  UpdateWait wait;
  std::string text;
  bool operator==(const Wait&) const = default;
};
struct WaitOver {
  bool operator==(const WaitOver&) const = default;
};
struct ChipStarted {
  Chip chip;
  bool operator==(const ChipStarted&) const = default;
};
// Also the payload of "flash-update-progress".
struct Transfer {
  Chip chip;
  dorn::core::FlashProgress progress;
  bool operator==(const Transfer&) const = default;
};
struct ChipFailed {
  Chip chip;
  bool operator==(const ChipFailed&) const = default;
};
struct Revert {
  dorn::core::Half half = dorn::core::Half::Left;
  RevertStep step;
  bool operator==(const Revert&) const = default;
};
}  // namespace update_progress

// The engine's events the flash run takes, in the engine's tag order.
using UpdateProgress = std::variant<update_progress::Step, update_progress::Wait, update_progress::WaitOver,
                                    update_progress::ChipStarted, update_progress::Transfer,
                                    update_progress::ChipFailed, update_progress::Revert>;

// The engine's event in the flash run's terms, the wait's text attached; nothing for the events the
// flash run does not take (the cable run's own endings) and for values outside the engine's tables.
std::optional<UpdateProgress> progress_text(const dorn::update::UpdateEvent& event);

// The activity-log texts.
std::string phase_text(const UpdatePhase& phase, UpdatePlan plan);
std::string_view wait_text(const UpdateWait& wait);
std::string_view chip_label(const Chip& chip);
std::string revert_text(const RevertStep& step);

// What the update engine calls with each event: converts it and hands what the flash run takes to
// the handler.
class ProgressCallback {
 public:
  using Handler = std::function<void(const UpdateProgress&)>;
  explicit ProgressCallback(Handler handler) : handler_(std::move(handler)) {}

  void operator()(const dorn::update::UpdateEvent& event) const;

 private:
  Handler handler_;
};

// The flash run's handler for one update: logs the step, wait, failed write or revert under the
// keyboard's id, changes the run while the flash state is Updating (only logs and emits otherwise),
// then emits.
void on_update_progress(const framework::App& app, UpdatePlan plan, const DeviceId& device,
                        const UpdateProgress& progress);

// A callback that ends in `on_update_progress` for this update.
ProgressCallback flash_run_progress(const framework::App& app, UpdatePlan plan, DeviceId device);

// The change `on_update_progress` makes to a run, alone.
void apply_update_progress(UpdateRun& run, const UpdateProgress& progress);

// "flash-update-progress".
EventRows update_progress_events();

}  // namespace corvane

// {"Transfer": [chip, progress]}.
template <>
struct base::json::Codec<corvane::update_progress::Transfer> {
  static Json write(const corvane::update_progress::Transfer& t) {
    return Json{{"Transfer", Json::array({to_json(t.chip), to_json(t.progress)})}};
  }
};
template <>
struct framework::TsName<corvane::update_progress::Transfer> {
  static std::string ts(TsTypes& types) {
    std::string chip = types.ref<corvane::Chip>();
    std::string progress = types.ref<dorn::core::FlashProgress>();
    types.declare("FlashUpdateProgress",
                  "export type FlashUpdateProgress = { Transfer: [" + chip + ", " + progress + "] };\n");
    return "FlashUpdateProgress";
  }
};
