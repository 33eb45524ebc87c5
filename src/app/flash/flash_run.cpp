// The flash run's record, its events and the hand-over of an awaited bootloader: the state machine
// every flashing command and task moves through.
#include <utility>

#include "app/flash/flash.h"
#include "base/activity_log.h"
#include "base/guard.h"
#include "base/log.h"
#include "framework/runtime.h"

namespace corvane {
namespace {

// The log target of the guarded wrappers; the activity entries below use kRunLog.
constexpr std::string_view kFlashLog = "corvane_lib::flash";
constexpr std::string_view kRunLog = "corvane::update";

namespace fs = flash_state;

void push_entry(base::LogLevel level, std::string message, std::optional<std::string> detail, const DeviceId& device) {
  auto entry = base::new_log_entry(level, kRunLog, message);
  entry.detail = std::move(detail);
  entry.device = device;
  base::push_log_entry(std::move(entry));
}

// The ended run in the record: Complete or Failed, the hold's `held` cleared.
bool end_run(FlashFields& f, std::optional<FlashFailure> failure) {
  // Returns true in every case, so change_flash_run always announces the end. Leaving Flashing and
  // clearing `held` is what lets held arrivals through.
  if (failure)
    f.state = fs::Failed{std::move(failure->message), failure->kind};
  else
    f.state = fs::Complete{};
  if (f.hold) f.hold->held = false;
  return true;
}

// The flash run task: the cable flash on this blocking thread, then its outcome logged, recorded
// and announced, and the arrivals held meanwhile let through.
void run_flash(const framework::App& app, const DeviceInfo& bootloader, const PreparedRef& firmware) {
  auto& run = app.state<FlashRun>();
  // This failure stands unless cable_flash assigns an outcome, so the run still reaches
  // finish_flash and leaves Flashing.
  std::expected<void, FlashFailure> outcome = std::unexpected(FlashFailure{FlashErrorKind::Other, "the flash task ended abnormally"});
  base::guarded(kFlashLog, "the flash run", [&] {
    // Each progress report updates the record and sends "flash-progress" from this blocking
    // thread.
    outcome = cable_flash(bootloader, *firmware, *run.clock,
                          [&app](const dorn::core::FlashProgress& p) { emit_flash_progress(app, p); });
  });
  finish_flash(app, bootloader, outcome);
}

// A new firmware, refused while a flash or update runs; it ends a wait for a bootloader.
bool prepare_into(FlashFields& f, PreparedRef& prepared) {
  // Refused before anything moves, so the caller's reference is left as it was.
  if (is_running(f.state)) return false;
  f.firmware = prepared->info;
  // Example: leaving WaitingForBootloader stops the holding of devices, so prepare_firmware's
  // change_flash_run flushes the held arrivals; FlashRun::prepare alone does not.
  f.state = fs::SelectingFirmware{};
  f.prepared = std::move(prepared);
  return true;
}

}  // namespace

void finish_flash(const framework::App& app, const DeviceInfo& bootloader, const std::expected<void, FlashFailure>& outcome) {
  if (outcome) {
    push_entry(base::LogLevel::Info, "Flash finished", std::nullopt, bootloader.id);
    change_flash_run(app, [](FlashFields& f) { return end_run(f, std::nullopt); });
  } else {
    push_entry(base::LogLevel::Error, "The flash failed", outcome.error().message, bootloader.id);
    change_flash_run(app, [&](FlashFields& f) { return end_run(f, outcome.error()); });
  }
}

bool FlashFields::holds_devices() const {
  // Example: Complete with hold->held true still holds, while Complete without a hold does not.
  if (std::holds_alternative<fs::WaitingForBootloader>(state) || is_running(state)) return true;
  return hold && hold->held;
}

FlashSnapshot FlashRun::snapshot() {
  auto f = inner.lock();
  // Every snapshot takes a new revision, the event's and a command's reply alike, so a later
  // snapshot always carries a larger number.
  ++f->revision;
  return FlashSnapshot{f->state, f->firmware, f->revision};
}

bool FlashRun::prepare(PreparedRef prepared) {
  auto f = inner.lock();
  return prepare_into(*f, prepared);
}

PreparedRef FlashRun::prepared_firmware() { return inner.lock()->prepared; }

bool FlashRun::holds_devices() { return inner.lock()->holds_devices(); }

std::optional<HeldLayout> FlashRun::prepared_layout() {
  auto f = inner.lock();
  if (!f->hold) return std::nullopt;
  return f->hold->layout;
}

std::optional<DeviceInfo> FlashRun::take_bootloader(const DeviceInfo& arrived) {
  auto f = inner.lock();
  auto* waiting = std::get_if<fs::WaitingForBootloader>(&f->state);
  // Only kind, transport and port are compared, not ids or model.
  if (!waiting || arrived.kind.is_keyboard() || arrived.transport != Transport::Usb) return std::nullopt;
  if (waiting->target.port && waiting->target.port != arrived.port) return std::nullopt;
  // Set under the same lock as the check, so a second arrival finds no wait and is refused.
  f->state = fs::Flashing{arrived, dorn::core::FlashProgress{}};
  return arrived;
}

bool change_flash_run(const framework::App& app, const std::function<bool(FlashFields&)>& change, bool release,
                      const std::function<void()>& before_release) {
  bool changed = false;
  bool let_go = false;
  {
    auto f = app.state<FlashRun>().inner.lock();
    const bool held = f->holds_devices();
    changed = change(*f);
    // True only for a change from holding to not holding, judged under the one lock.
    let_go = held && !f->holds_devices();
  }
  // Everything after the block runs without the lock, so the event, before_release and the
  // policy's handling of arrivals never run under FlashRun.
  if (changed) emit_flash_state(app);
  if (before_release) before_release();
  if (let_go || release) flush_deferred_arrivals(app);
  return changed;
}

bool prepare_firmware(const framework::App& app, PreparedRef prepared) {
  // `prepared` is passed by reference into prepare_into, which moves it only when the firmware is
  // accepted.
  return change_flash_run(app, [&](FlashFields& f) { return prepare_into(f, prepared); });
}

void emit_flash_state(const framework::App& app) {
  auto snapshot = app.state<FlashRun>().snapshot();
  send_event(app, "flash-state", base::json::to_json(snapshot));
}

void emit_flash_progress(const framework::App& app, const dorn::core::FlashProgress& progress) {
  {
    auto f = app.state<FlashRun>().inner.lock();
    // Outside Flashing the progress is not recorded, but the event is still sent.
    if (auto* flashing = std::get_if<fs::Flashing>(&f->state)) flashing->progress = progress;
  }
  send_event(app, "flash-progress", base::json::to_json(progress));
}

void FlashRun::device_arrived(const framework::App& app, const DeviceInfo& device) { flash_on_device_event(app, device); }

void flash_on_device_event(const framework::App& app, const std::optional<DeviceInfo>& arrived) {
  if (!arrived) return;
  // Answers none unless the run waits for a bootloader that this arrival fits; a refused arrival
  // goes on to the policy.
  auto taken = app.state<FlashRun>().take_bootloader(*arrived);
  if (!taken) return;
  emit_flash_state(app);
  start_bootloader_flash(app, *taken);
}

void start_bootloader_flash(const framework::App& app, const DeviceInfo& bootloader) {
  auto firmware = app.state<FlashRun>().prepared_firmware();
  // The caller has already set Flashing. With no prepared firmware the run ends as Failed, which
  // stops holding devices and so flushes the arrivals.
  if (!firmware) {
    change_flash_run(app, [](FlashFields& f) {
      return end_run(f, FlashFailure{FlashErrorKind::Other, "The firmware was cleared before the flash could start."});
    });
    return;
  }
  push_entry(base::LogLevel::Info, fmt::format("Flashing {}", device_display_name(bootloader)), std::nullopt,
             bootloader.id);
  // The task keeps its own copy of the device record and a shared reference to the firmware, so a
  // later prepare or reset does not take the image away during the write.
  framework::spawn_blocking([app, bootloader, firmware = std::move(firmware)] {
    base::guarded(kFlashLog, "the flash run task", [&] { run_flash(app, bootloader, firmware); });
  });
}

}  // namespace corvane

// ---- The state's JSON ----

namespace {

using base::json::Json;
namespace fs = corvane::flash_state;

// A variant with fields becomes a one-key object named after it, for example {"Failed": {"error":
// ..., "kind": ...}}; the variants without fields are bare strings.
Json tagged(std::string_view name, Json fields) { return Json{{std::string(name), std::move(fields)}}; }

}  // namespace

Json base::json::Codec<corvane::FlashState>::write(const corvane::FlashState& s) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        // The branches must stay in step with the TypeScript union declared below; the final else
        // writes every remaining alternative as UpdateFailed.
        if constexpr (std::is_same_v<V, fs::SelectingFirmware>) return "SelectingFirmware";
        else if constexpr (std::is_same_v<V, fs::WaitingForBootloader>)
          return tagged("WaitingForBootloader", Json{{"target", to_json(v.target)}});
        else if constexpr (std::is_same_v<V, fs::Flashing>)
          return tagged("Flashing", Json{{"device", to_json(v.device)}, {"progress", to_json(v.progress)}});
        else if constexpr (std::is_same_v<V, fs::Complete>) return "Complete";
        else if constexpr (std::is_same_v<V, fs::Failed>)
          return tagged("Failed", Json{{"error", v.error}, {"kind", to_json(v.kind)}});
        else if constexpr (std::is_same_v<V, fs::Updating>)
          return tagged("Updating", Json{{"device", to_json(v.device)}, {"run", to_json(v.run)}});
        else if constexpr (std::is_same_v<V, fs::Updated>) return tagged("Updated", Json{{"run", to_json(v.run)}});
        else
          return tagged("UpdateFailed", Json{{"run", to_json(v.run)}, {"failure", to_json(v.failure)}});
      },
      s);
}

std::string framework::TsName<corvane::FlashState>::ts(TsTypes& types) {
  // The referenced types are registered first, so the declaration can name them.
  std::string device = types.ref<corvane::DeviceInfo>();
  std::string progress = types.ref<dorn::core::FlashProgress>();
  std::string kind = types.ref<corvane::FlashErrorKind>();
  std::string run = types.ref<corvane::UpdateRun>();
  std::string failure = types.ref<corvane::UpdateFailure>();
  types.declare("FlashState", "export type FlashState = \"SelectingFirmware\" | \"Complete\"\n"
                              "  | { WaitingForBootloader: { target: " + device + " } }\n"
                              "  | { Flashing: { device: " + device + "; progress: " + progress + " } }\n"
                              "  | { Failed: { error: string; kind: " + kind + " } }\n"
                              "  | { Updating: { device: " + device + "; run: " + run + " } }\n"
                              "  | { Updated: { run: " + run + " } }\n"
                              "  | { UpdateFailed: { run: " + run + "; failure: " + failure + " } };\n");
  // The name other declarations use to refer to this union.
  return "FlashState";
}
