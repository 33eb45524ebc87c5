#pragma once
// Firmware flashing: the flash run and its events, the flash commands, the cable flash through a
// bootloader, and the cable update that exit handling asks to stop.
//
// Threads: the commands run on the main thread (hold, cancel, reset, get) or the blocking pool
// (prepare, start); a flash runs on the blocking pool and ends on its own. The device-event loops
// hand every arrival to flash_on_device_event before the connection policy sees it. FlashRun is
// never locked together with another lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "app/connection/connection.h"
#include "app/connection/listeners.h"
#include "app/flash/flash_types.h"
#include "base/clock.h"
#include "base/sync.h"
#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/probe.h"

namespace corvane {

// What the flash start writes: the descriptor the interface sees, with its payload. Shared by
// reference between `FlashRun` and a running flash; read-only once built.
struct PreparedFirmware {
  // An NRVB bundle: both halves' images, for the wireless update.
  using Bundle = dorn::update::Bundle;
  dorn::core::FirmwareDescriptor info;
  std::variant<dorn::core::FirmwareImage, Bundle> payload;
};
using PreparedRef = std::shared_ptr<const PreparedFirmware>;

struct FlashFields {
  std::optional<dorn::core::FirmwareDescriptor> firmware;
  FlashState state;
  std::optional<FlashHold> hold;
  PreparedRef prepared;  // changes only together with `firmware`
  uint64_t revision = 0;  // snapshots taken; only grows

  // Device arrivals wait while this is true.
  bool holds_devices() const;
};

// The one state of the flash view: the prepared firmware, where a flash stands, the held keyboard.
// Every operation takes the lock once; nothing is emitted or logged under it. It is the devices'
// hold the connection asks before acting on an arrival.
struct FlashRun final : DeviceHold {
  static constexpr std::string_view kTypePath = "corvane_lib::flash::FlashRun";
  using Provides = framework::Provides<DeviceHold>;
  base::Mutex<FlashFields> inner;
  // The cable flash's fixed waits and the bootloaders' timings, and every wait of a wireless update.
  base::Clock* clock = &base::real_clock();
  // Whether nothing of the wireless keyboard answers on the USB cable (blocking); the engine's board
  // probe unless replaced (the tests say where the keyboard is without plugging it in).
  std::function<bool()> probe_cable;

  // Raises the counter and copies state, firmware and the new revision.
  FlashSnapshot snapshot();
  // Refused (false) while a flash or update runs; otherwise stores the firmware and goes back to
  // SelectingFirmware (a wait for a bootloader ends with it).
  bool prepare(PreparedRef prepared);
  PreparedRef prepared_firmware();
  bool holds_devices() override;
  // flash_on_device_event.
  void device_arrived(const framework::App& app, const DeviceInfo& device) override;
  std::optional<HeldLayout> prepared_layout();
  // Takes a USB bootloader while WaitingForBootloader when the target has no port or the same one:
  // Flashing from then on, and a copy of the record. Of two arrivals only the first is taken.
  std::optional<DeviceInfo> take_bootloader(const DeviceInfo& arrived);
};

// A running firmware update over the cable, shared with whoever must wait for its end. The slot
// holds the update's stop flag while it runs; the update empties it and wakes every waiter when it
// ends, successfully or not.
struct CableUpdateShared {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<std::atomic<bool>> stop;  // guarded by `mutex`; null when no update runs

  // Puts a fresh stop flag in the slot (replacing an earlier one, which is not set) and hands it to
  // the update.
  std::shared_ptr<std::atomic<bool>> begin();
  // Empties the slot when it still holds `flag` (a later update's flag stays) and wakes every waiter.
  void end(const std::shared_ptr<std::atomic<bool>>& flag);
  bool running();
};

// One cable update's place in the slot, from its start to its end: the stop flag it reads, given
// back when the registration is dropped, whichever way the update ends (or if it never starts).
class CableUpdateRegistration {
 public:
  explicit CableUpdateRegistration(std::shared_ptr<CableUpdateShared> shared);
  CableUpdateRegistration(CableUpdateRegistration&& other) noexcept;
  CableUpdateRegistration& operator=(CableUpdateRegistration&& other) noexcept;
  ~CableUpdateRegistration();

  const std::shared_ptr<std::atomic<bool>>& stop() const { return stop_; }
  // Gives the slot back now; nothing later.
  void release();

 private:
  std::shared_ptr<CableUpdateShared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

struct CableUpdate {
  static constexpr std::string_view kTypePath = "corvane_lib::flash::CableUpdate";
  std::shared_ptr<CableUpdateShared> shared = std::make_shared<CableUpdateShared>();
};

}  // namespace corvane

#include <expected>
#include <functional>
#include <string>

#include "app/common/command_result.h"
#include "app/common/events.h"
#include "base/clock.h"
#include "framework/app.h"

namespace corvane {

inline constexpr std::chrono::seconds kCableUpdateStop{15};

// flash_prepare_file, flash_start (these wait on files or the device), flash_cancel, flash_hold,
// flash_reset, get_flash. The Vexa and radio preparations sit with their features' rows.
CommandRows flash_commands();
// "flash-state", "flash-progress".
EventRows flash_events();

// "flash-state" with a fresh snapshot; a failed send is logged.
void emit_flash_state(const framework::App& app);
// Stores the progress while Flashing (no snapshot, no revision step) and sends "flash-progress".
void emit_flash_progress(const framework::App& app, const dorn::core::FlashProgress& progress);

// A preparation's end: FlashRun::prepare, and when accepted "flash-state" (and the arrivals a
// wait for a bootloader held go to the policy). False: a flash or update runs.
bool prepare_firmware(const framework::App& app, PreparedRef prepared);

// A firmware file as a prepared firmware (blocking: reads the disk); the error is the user's text.
// A file that starts with "NRVB" is read as a bundle, anything else as an image; over 64 MiB is refused.
inline constexpr uint64_t kFirmwareFileLimit = uint64_t(64) << 20;
std::expected<PreparedRef, std::string> read_firmware_file(const std::string& path);
// The name a file is shown by: its last component when that is a name (trailing separators and "."
// do not count), else the whole path; invalid UTF-8 replaced.
std::string firmware_file_name(const std::string& path);
// flash_prepare_file: the file read, prepared and announced; a refused file is logged at Warn.
std::expected<dorn::core::FirmwareDescriptor, std::string> flash_prepare_file(const framework::App& app, const std::string& path);

// Every device event of the device-event loops, before the connection policy sees it: an awaited
// bootloader is taken and its flash started. None (a removal) does nothing.
void flash_on_device_event(const framework::App& app, const std::optional<DeviceInfo>& arrived);
// Continues a flash with the bootloader take_bootloader accepted: the flash run on the blocking
// pool, or Failed when nothing is prepared any more.
void start_bootloader_flash(const framework::App& app, const DeviceInfo& bootloader);

// Runs `change` on the fields under the lock; afterwards (lock released) emits "flash-state" when
// `change` returned true, runs `before_release`, then hands the held arrivals to the policy when the
// change let go of the devices or `release` is set. Returns what `change` returned.
bool change_flash_run(const framework::App& app, const std::function<bool(FlashFields&)>& change,
                      bool release = false, const std::function<void()>& before_release = {});

// The one USB bootloader of the keyboard's model on its port (any port when the keyboard has none).
std::optional<DeviceInfo> find_bootloader_for(const framework::App& app, const DeviceInfo& keyboard);

// flash_start: the bootloader flash over the cable, or (for a Wireless Pellion given its bundle or
// radio image) the wireless update.
std::expected<FlashSnapshot, std::string> flash_start(const framework::App& app, const DeviceId& id, bool force);
std::expected<FlashSnapshot, std::string> flash_over_cable(const framework::App& app, const DeviceInfo& device);
// The start of a wireless keyboard's update: over the cable or over Bluetooth as the board probe
// finds the keyboard, or back to the bootloader flash for a radio image of a keyboard on the cable.
// Runs in flash_start's blocking task; the update itself goes on after the answer.
std::expected<FlashSnapshot, std::string> start_wireless_update(const framework::App& app, const DeviceInfo& device,
                                                                PreparedRef firmware, bool force);

// flash_hold: with an id the flash page holds that keyboard (closing its live connection); without,
// it lets go and the held arrivals go to the policy.
void flash_hold(const framework::App& app, const std::optional<DeviceId>& id);
FlashSnapshot flash_cancel(const framework::App& app);
FlashSnapshot flash_reset(const framework::App& app);

// A failed cable flash: what the user reads and its kind.
struct FlashFailure {
  FlashErrorKind kind = FlashErrorKind::Other;
  std::string message;
  bool operator==(const FlashFailure&) const = default;
};
// The flash run task's end: the outcome logged, Complete or Failed recorded (the hold's `held`
// cleared), "flash-state" emitted, then the arrivals held meanwhile let through.
void finish_flash(const framework::App& app, const DeviceInfo& bootloader, const std::expected<void, FlashFailure>& outcome);

// The whole wired flash of one bootloader (blocking): find it on the bus, open it, check the image
// against it, write it. Progress goes out through `progress`.
std::expected<void, FlashFailure> cable_flash(const DeviceInfo& target, const PreparedFirmware& firmware,
                                              base::Clock& clock,
                                              const std::function<void(const dorn::core::FlashProgress&)>& progress);

// Setup step: registers `FlashRun` and `CableUpdate`.
void setup_flash(const framework::App& app);

// Whether a flash runs or a cable update holds the device: nothing may clear data or restart then.
bool flash_running(const framework::App& app);

// Sets a running cable update's stop flag and waits up to 15 s for it to end; logs a warning when
// it does not.
void stop_cable_update(CableUpdate* cable, base::Clock& clock);

// Exit step: stops a running cable update.
void exit_flash(const framework::App& app, base::Clock& clock);

}  // namespace corvane
