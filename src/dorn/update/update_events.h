#pragma once
// What an update run tells the flash run while it works: one `UpdateEvent` per step, wait, transfer
// and revert, handed to the flash run's callback. The upload's progress reaches the callback through
// a `ProgressCell`, which each event holds exclusively while it is delivered.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "dorn/update/errors.h"

namespace dorn::update {

// The step a run enters, by its byte.
enum class StepKind : uint8_t {
  Connecting = 0,
  Reading = 1,
  OpeningSession = 2,
  Declaring = 3,
  Writing = 4,     // with a half
  Restarting = 5,  // with a half
  WaitingForRight = 6,
  Verifying = 7,
  Confirming = 8,
  Confirmed = 9,
  Reverting = 10,
  WaitingForKeyboard = 11,
};

// What a run waits for, by its byte.
enum class WaitKind : uint8_t {
  ConnectingLeft = 0,
  ConnectingRight = 1,
  RightRestart = 2,
  HalvesRestart = 3,
  Confirming = 4,
  Bootloader = 5,
  RightHalf = 6,
  RightHalfCable = 7,
  KeyboardRestart = 8,
};

// Chip bytes: the left half's radio, the right half's radio, the keyboard's STM32.
inline constexpr uint8_t kChipLeft = 0;
inline constexpr uint8_t kChipRight = 1;
inline constexpr uint8_t kChipStm32 = 2;

// Transfer phases: erasing and writing count bytes; resetting and complete carry none.
inline constexpr uint8_t kTransferErasing = 0;
inline constexpr uint8_t kTransferWriting = 1;
inline constexpr uint8_t kTransferResetting = 2;
inline constexpr uint8_t kTransferComplete = 3;

// How reverting one half went.
struct RevertResult {
  enum class Kind : uint8_t { Unreachable, Restarting, Failed } kind = Kind::Unreachable;
  std::string failure;  // Failed only
  bool operator==(const RevertResult&) const = default;
};

namespace update_event {
struct Step {
  StepKind step = StepKind::Connecting;
  Half half = Half::Left;  // read only for Writing and Restarting
  bool operator==(const Step&) const = default;
};
struct Wait {
  WaitKind wait = WaitKind::ConnectingLeft;
  bool operator==(const Wait&) const = default;
};
struct WaitOver {
  bool operator==(const WaitOver&) const = default;
};
struct ChipStarted {
  uint8_t chip = 0;
  bool operator==(const ChipStarted&) const = default;
};
struct Transfer {
  uint8_t chip = 0;
  uint8_t phase = 0;
  uint64_t bytes = 0;
  uint64_t total = 0;
  bool operator==(const Transfer&) const = default;
};
struct ChipFailed {
  uint8_t chip = 0;
  bool operator==(const ChipFailed&) const = default;
};
struct Revert {
  Half half = Half::Left;
  RevertResult result;
  bool operator==(const Revert&) const = default;
};
// The cable run left the halves in their bootloader after a failure, as asked.
struct KeptInBootloader {
  bool operator==(const KeptInBootloader&) const = default;
};
// The cable run succeeded and, as asked, restarted nothing.
struct RestartSkipped {
  bool operator==(const RestartSkipped&) const = default;
};
}  // namespace update_event

// The variant's index is the event's tag byte.
using UpdateEvent = std::variant<update_event::Step, update_event::Wait, update_event::WaitOver,
                                 update_event::ChipStarted, update_event::Transfer, update_event::ChipFailed,
                                 update_event::Revert, update_event::KeptInBootloader, update_event::RestartSkipped>;

[[nodiscard]] inline uint8_t event_tag(const UpdateEvent& event) { return static_cast<uint8_t>(event.index()); }

// The flash run's side: called once per event, in order, on the run's thread.
using ProgressFn = std::function<void(const UpdateEvent&)>;

// The three numbers a transfer reports.
struct TransferCounts {
  uint8_t phase = kTransferErasing;
  uint64_t bytes = 0;
  uint64_t total = 0;
};

// Holds the flash run's callback for a run. Each event is delivered with the cell held exclusively,
// so a progress closure deep inside an upload and the run itself never call the callback at the
// same time. The callback must not report through the same cell.
class ProgressCell {
 public:
  explicit ProgressCell(ProgressFn fn) : fn_(std::move(fn)) {}
  ProgressCell(const ProgressCell&) = delete;
  ProgressCell& operator=(const ProgressCell&) = delete;

  void send(const UpdateEvent& event);

 private:
  std::mutex mutex_;
  ProgressFn fn_;
};

// A transfer's numbers as `Transfer` for `chip`, delivered through the cell.
void report_progress(ProgressCell& cell, uint8_t chip, const TransferCounts& counts);

}  // namespace dorn::update
