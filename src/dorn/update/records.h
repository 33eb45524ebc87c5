#pragma once
// The records the flash run shares with the wireless keyboard's two update runs: the options of one
// run, the reporter that carries its events to the flash run, its result, and the small records the
// Bluetooth run passes between its stages.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "dorn/update/errors.h"
#include "dorn/update/update_events.h"

namespace dorn::update {

// The options of one update run, filled by the flash run and borrowed by the run for its whole length.
// The defaults are what the flash run passes.
struct UpdateOptions {
  std::optional<uint32_t> mtu;       // bytes per GATT write, instead of the link's
  std::optional<uint32_t> writes;    // GATT writes per SMP request (5 when not given)
  std::optional<uint32_t> chunk;     // a fixed SMP request size, capped at 65543
  std::optional<std::string> query;  // name or address of the bonded board to update

  using Duration = std::chrono::nanoseconds;
  using Seconds = std::chrono::seconds;
  Duration reply_timeout = Seconds{15};      // one SMP reply
  Duration bootloader_wait = Seconds{60};    // the Emberlok bridge appearing on USB
  Duration open_timeout = Seconds{30};       // retrying a refused Emberlok session open
  Duration restart_wait = Seconds{120};      // each half back after its restart over the cable
  Duration keyboard_wait = Seconds{15};      // the keyboard back on USB after a cable update
  Duration restart_delay = Seconds{5};       // after a restart, before the first poll over Bluetooth
  Duration restart_deadline = Seconds{180};  // a restarted half answering again over Bluetooth
  Duration poll_interval = Seconds{3};       // between polls, and between confirm attempts, over Bluetooth
  Duration left_pause = Seconds{5};          // before writing the left half, and after reverting the right
  Duration settle_wait = Seconds{30};        // passed by the flash run; no run reads it

  // Set from the flash run's side to stop the run; the run and the bridge requests only read it.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool force = false;            // write both halves even when they already run the bundle's images
  bool keep_on_failure = false;  // after a failed cable run, leave the halves as they are
  bool skip_restart = false;     // after a cable run, neither restart the bridge nor wait for the keyboard

  // Every pause and deadline of the run.
  base::Clock* clock = &base::real_clock();

  [[nodiscard]] bool cancelled() const { return cancel && cancel->load(); }
};

// A pause of a run; a zero (or negative) duration takes none.
void pause(base::Clock& clock, std::chrono::nanoseconds duration);

// The flash run's callback as a run holds it: every event goes through one cell, and a wait that was
// announced is declared over once. The callback decides which events reach the flash run.
class ProgressReporter {
 public:
  explicit ProgressReporter(ProgressFn callback) : cell_(std::move(callback)) {}
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void report(const UpdateEvent& event) { cell_.send(event); }
  // Marks the wait as showing, then sends `Wait`.
  void announce(WaitKind wait);
  // Sends `WaitOver` only while a wait is showing, and clears the mark.
  void end_wait();
  // For an upload's progress closure.
  ProgressCell& cell() { return cell_; }

  // True from an announced wait until it is declared over.
  bool notice_showing = false;

 private:
  ProgressCell cell_;
};

// The result of a successful run: `Flashed` when a half was written or confirmed and both now keep the
// bundle's images; `UpToDate` when both already ran and kept them and nothing was written.
enum class UpdateOutcome : uint8_t { Flashed, UpToDate };

// The Bluetooth run's update session, owned by the caller (who passes it empty) and updated by the run.
struct SessionHandle {
  std::optional<uint32_t> id;  // from the board's last reply to a declaration
  bool right_restarted = false;
  bool left_restarted = false;
  bool operator==(const SessionHandle&) const = default;
};

// A half against the bundle: runs its image confirmed, runs it unconfirmed, or needs it written.
enum class ImageStatus : uint8_t { Installed, Unconfirmed, Needed };

// One entry of the Bluetooth run's plan, which holds the right half first, then the left.
struct HalfPlan {
  Half half = Half::Right;
  ImageStatus status = ImageStatus::Needed;
  bool operator==(const HalfPlan&) const = default;
};

}  // namespace dorn::update
