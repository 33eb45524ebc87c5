#pragma once
// The cable run's hold on the Emberlok bridge: the handle every part of the run works through, the
// opening of an update session on both halves, and letting a half go once the run is done with it.
//
// The bridge puts both halves into their bootloaders when it opens a session: the left one by its
// MD pin, the right one into MCUboot. The handle's held flags say at every moment which halves a
// failure would leave there, so that the clean-up after a failed run restarts exactly those.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "dorn/smp/smp_client.h"
#include "dorn/update/errors.h"
#include "dorn/update/records.h"
#include "dorn/wired/bridge.h"
#include "dorn/wired/status.h"

namespace dorn::update {

// Held flags.
inline constexpr uint16_t kLeftHeld = 1;   // the left half is held in its bootloader by the MD pin
inline constexpr uint16_t kRightHeld = 2;  // the right half is held in MCUboot by the session

// The opened bridge (its bus lock and cancel handle shared by every copy) and the run's held
// flags, shared the same way.
class EmberlokHandle {
 public:
  // From here on the bridge refuses its requests once `cancel` is set, until the restart begins.
  EmberlokHandle(wired::Bridge bridge, std::shared_ptr<std::atomic<bool>> cancel);

  wired::Bridge& bridge() { return bridge_; }
  base::Clock& clock() const { return bridge_.clock(); }

  [[nodiscard]] uint16_t held() const { return held_->load(); }
  void hold(uint16_t flags) { held_->fetch_or(flags); }
  void let_go(uint16_t flags) { held_->fetch_and(static_cast<uint16_t>(~flags)); }

  // The clean-up after a failed run starts: its requests go out even after a cancel.
  void begin_restart() { bridge_.set_finishing(); }
  [[nodiscard]] bool restarting() const { return bridge_.cancel_handle().finishing->load(); }

 private:
  wired::Bridge bridge_;
  std::shared_ptr<std::atomic<uint16_t>> held_ = std::make_shared<std::atomic<uint16_t>>(0);
};

// A half's state in words for the log: "in MCUboot", "running its application"...
[[nodiscard]] std::string_view half_state_words(const wired::HalfState& state);

// BEGIN, then STATUS until the session is Active. A BEGIN refused because an earlier session is
// still open ends that one first; a session the bridge could not open for want of a half is asked
// for again until `open_timeout` has passed since the first BEGIN. While it waits for the right half
// the user is told so through `reporter`. Returns the status that reports the session open.
[[nodiscard]] std::expected<wired::Status, ErrorChain> open_update_session(std::chrono::nanoseconds open_timeout,
                                                                          ProgressReporter& reporter,
                                                                          EmberlokHandle& bridge);

// Lets one half go: the right half is restarted out of MCUboot with an SMP reset through `client`
// and the bridge pointed back at the left half; the left half's MD pin is released and the half
// restarted. A held flag is cleared once the request that restarted its half went through.
[[nodiscard]] std::expected<void, ErrorChain> restart_half(EmberlokHandle& bridge, smp::SmpClient& client, Half half);

// A fresh SMP client for one half over the bridge: its transport sized for `payload_limit` bytes
// per bridge message (the left half takes a frame in one message, the right one line per message).
[[nodiscard]] smp::SmpClient half_smp_client(EmberlokHandle& bridge, Half half, uint16_t payload_limit,
                                             std::chrono::nanoseconds reply_timeout);

}  // namespace dorn::update
