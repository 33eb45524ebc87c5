#pragma once
// The Emberlok bridge: the USB face of the wireless keyboard's in-firmware updater (the device
// table's `wireless_emberlok` row).
// The host drives an update through vendor requests on interface 1 and talks to each half through
// pipe messages on the same interface's bulk endpoints (pipe.h).
//
// One lock per opened bridge serialises everything on the bus: a vendor request holds it for its
// whole retry loop (sleeps included), a bulk write for its transfer, a read for one 250 ms slice at
// a time, so other users get the bus between slices. The run's cancel flag is read before each
// operation touches the bus; once the run is finishing (restarting what it left in a bootloader),
// requests go out even after a cancel.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "dorn/wired/wired_error.h"
#include "dorn/wired/status.h"

namespace dorn::wired {

inline constexpr uint8_t kBridgeInterface = 1;
inline constexpr auto kControlTimeout = std::chrono::seconds(2);
inline constexpr auto kWriteLimit = std::chrono::seconds(30);
inline constexpr auto kReadSlice = std::chrono::milliseconds(250);

struct RetryPolicy {
  std::chrono::milliseconds backoff{2};
  unsigned stall_limit = 7;
  unsigned fault_limit = 10;
};

// The cancel request of the running cable update (shared with whoever cancels it) and the
// finishing flag the update sets when it starts restarting what it left in a bootloader.
struct CancelHandle {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finishing = std::make_shared<std::atomic<bool>>(false);

  bool refuses() const { return cancel->load() && !finishing->load(); }
};

class Bridge {
 public:
  // The first attached bridge, opened with interface 1 claimed and its bulk pair found.
  [[nodiscard]] static std::expected<Bridge, WiredError> open(base::Clock& clock = base::real_clock());

  // Shares the run's cancel request; the finishing flag starts clear.
  void attach_cancel(std::shared_ptr<std::atomic<bool>> cancel);
  void set_finishing();
  const CancelHandle& cancel_handle() const;
  base::Clock& clock() const;
  // Threads waiting for the bus lock; for tests, which block a holder until another waits.
  size_t lock_waiters() const;
  [[nodiscard]] bool wait_for_lock_waiters(size_t n, std::chrono::milliseconds real_timeout) const;

  // Vendor requests. `control_in` returns what the device sent (possibly fewer than `length`
  // bytes) and retries stalls and faults; `control_out` and `confirm` retry stalls only.
  [[nodiscard]] std::expected<std::vector<uint8_t>, WiredError> control_in(uint8_t request, uint16_t length);
  [[nodiscard]] std::expected<void, WiredError> control_out(uint8_t request, uint16_t value);
  [[nodiscard]] std::expected<void, WiredError> confirm(Half half, ConfirmMode mode, std::span<const uint8_t> hash);
  [[nodiscard]] std::expected<Status, WiredError> read_status();
  [[nodiscard]] std::expected<ConfirmResult, WiredError> read_confirm_result();
  [[nodiscard]] std::expected<BridgeVersion, WiredError> read_version();

  // Pipe messages. `write_message` gives up after 30 s (WriteStalled); `read_message` returns the
  // bytes of one bulk IN completion, or nothing when `timeout` passes or the bridge sent a
  // zero-length packet.
  [[nodiscard]] std::expected<void, WiredError> write_message(std::span<const uint8_t> message);
  [[nodiscard]] std::expected<std::vector<uint8_t>, WiredError> read_message(std::chrono::milliseconds timeout);
  // One data message for `target` (at most 1024 bytes of payload).
  [[nodiscard]] std::expected<void, WiredError> send_to_target(BridgeTarget target, std::span<const uint8_t> payload);
  // One transmission to `target`: a data message for each payload (each at most 1024 bytes) and the
  // end marker, all in one bulk transfer; nothing is written when a payload is too long.
  [[nodiscard]] std::expected<void, WiredError> send_transmission(BridgeTarget target,
                                                                  std::span<const std::vector<uint8_t>> payloads);

  struct Shared;

 private:
  explicit Bridge(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::expected<size_t, WiredError> request(uint8_t code, bool in, uint16_t value, std::span<uint8_t> data);
  std::shared_ptr<Shared> s_;
};

}  // namespace dorn::wired
