/*
 * Opens the bridge's update session and lets each half go again once the run is done with it.
 * open_update_session sends BEGIN and polls STATUS until the session is Active, sending BEGIN
 * again while the fault code is one that may pass. While it waits it drives a RightHalfNotice,
 * which shows the user's waiting notice through the reporter and ends it when the call returns.
 * restart_half clears the handle's held flag for a half only after the request that restarted that
 * half went through. half_smp_client builds a per-half SMP client over the same bridge.
 */
#include "dorn/update/wired_session.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "dorn/smp/img.h"
#include "dorn/wired/smp_over_cable.h"

namespace dorn::update {

namespace {

using namespace std::chrono_literals;
using wired::Request;
using wired::WiredError;

constexpr std::string_view kLog = "dorn_update::wired";
// Request lines are logged under the same name the bridge itself uses, so BEGIN, END and SELECT
// appear next to the bridge's own traces.
constexpr std::string_view kRequestLog = "dorn_wired::emberlok";

constexpr uint16_t kBeginValue = 3;
// Pause between two STATUS reads while the session is Pending or a read was lost.
constexpr auto kStatusPoll = 10ms;
// Measured from each BEGIN's first STATUS poll, not from the first BEGIN, so every new BEGIN gets
// its own 15 s.
constexpr auto kPendingLimit = 15s;     // a session still opening this long after BEGIN will not open
// Also measured from the current BEGIN's first poll; a Faulted read after that ends the call with
// the bus error.
constexpr auto kLostPollLimit = 15s;    // STATUS reads the bus loses are asked again this long
// Pause before the next BEGIN after a fault that fault_passes accepts.
constexpr auto kFaultRetry = 250ms;
// Compared with the time since the current BEGIN; a Pending session gets no notice before this.
constexpr auto kNoticeAfter = 1s;       // a session still Pending this long: tell the user
// Counted from the first notice, not from BEGIN.
constexpr auto kSecondNoticeAfter = 3s;

// Fault codes with which the bridge could not reach a half yet; asking again may open the session.
bool fault_passes(uint16_t error) { return error >= 2 && error <= 5; }

template <class D>
long long whole_ms(D d) {
  // duration_cast truncates, so 1999 µs logs as 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The user's notice while the session waits for the right half: first "waiting for the right
// half", then, 3 s on, the hint to check the cable between the halves. Declared over when the call
// ends, if it still shows.
class RightHalfNotice {
 public:
  // Holds references only; the reporter and the clock must outlive the notice.
  RightHalfNotice(ProgressReporter& reporter, base::Clock& clock) : reporter_(reporter), clock_(clock) {}
  ~RightHalfNotice() {
    // Ends the wait only if this notice started one and the reporter still shows it, so a notice
    // that was never announced ends nothing.
    if (announced_ && reporter_.notice_showing) reporter_.end_wait();
  }
  void update() {
    const auto now = clock_.now();
    // The first call shows the notice right away. Any later call only sends the cable hint, once,
    // when 3 s have passed since that first call.
    if (!announced_) {
      announced_ = true;
      first_at_ = now;
      reporter_.announce(WaitKind::RightHalf);
    } else if (!second_sent_ && now - first_at_ >= kSecondNoticeAfter) {
      second_sent_ = true;
      reporter_.announce(WaitKind::RightHalfCable);
    }
  }

 private:
  ProgressReporter& reporter_;
  base::Clock& clock_;
  bool announced_ = false;
  base::SteadyTime first_at_{};
  bool second_sent_ = false;
};

// Returns the first BEGIN's result unless it stalled. A stall is taken as a session still open,
// which END closes before one more BEGIN. A second stall is returned to the caller as it is.
std::expected<void, WiredError> send_begin(wired::Bridge& bridge) {
  base::debug(kRequestLog, "BEGIN {:#04x}", kBeginValue);
  auto begun = bridge.control_out(code(Request::Begin), kBeginValue);
  if (begun || !begun.error().is<WiredError::Stalled>()) return begun;
  base::debug(kRequestLog, "BEGIN refused; closing the session left open and asking again");
  base::debug(kRequestLog, "END");
  // END carries value 0. If END fails, its error is returned and no second BEGIN goes out.
  if (auto ended = bridge.control_out(code(Request::End), 0); !ended) return ended;
  return bridge.control_out(code(Request::Begin), kBeginValue);
}

}  // namespace

std::string_view half_state_words(const wired::HalfState& state) {
  using K = wired::HalfStateNames::Kind;
  if (state.is(K::Unknown)) return "not looked at";
  if (state.is(K::App)) return "running its application";
  if (state.is(K::McuBoot)) return "in MCUboot";
  if (state.is(K::Stale)) return "answered once and has not since";
  // Covers any kind not listed above.
  return "a state this dorn does not know";
}

EmberlokHandle::EmberlokHandle(wired::Bridge bridge, std::shared_ptr<std::atomic<bool>> cancel)
    : bridge_(std::move(bridge)) {
  // Attaching the cancel flag also resets the bridge's finishing flag to false, so a new handle
  // starts outside the restart phase.
  bridge_.attach_cancel(std::move(cancel));
}

std::expected<wired::Status, ErrorChain> open_update_session(std::chrono::nanoseconds open_timeout,
                                                            ProgressReporter& reporter, EmberlokHandle& handle) {
  wired::Bridge& bridge = handle.bridge();
  base::Clock& clock = handle.clock();
  // open_timeout counts from here, before the first BEGIN, across every repeated BEGIN.
  const auto start = clock.now();
  RightHalfNotice notice(reporter, clock);
  for (;;) {  // one BEGIN per pass
    if (auto begun = send_begin(bridge); !begun)
      return std::unexpected(context_over_value(begun.error(), "Could not open a session on the bootloader"));
    const auto poll_start = clock.now();
    // Reset for each BEGIN, so the first STATUS after a new BEGIN is always logged.
    std::optional<wired::Status> logged;
    bool again = false;
    while (!again) {
      auto status = bridge.read_status();
      if (!status) {
        // Only Faulted reads are retried; any other bus error, or a fault after kLostPollLimit,
        // ends the call.
        if (status.error().is<WiredError::Faulted>() && clock.now() - poll_start < kLostPollLimit) {
          base::debug(kLog, "STATUS poll lost on the bus, asking again: {}", status.error().text());
          clock.sleep_for(kStatusPoll);
          continue;
        }
        return std::unexpected(context_over_value(status.error(), "Could not read emberlok's status"));
      }
      // A STATUS is logged only when it differs from the last one logged, which keeps the 10 ms
      // polling out of the log.
      if (logged != *status) {
        base::debug(kLog, "STATUS after {} ms: {}", whole_ms(clock.now() - poll_start), status->debug());
        logged = *status;
      }
      using S = wired::SessionState::Kind;
      if (status->state.is(S::Active)) return *status;
      if (status->state.is(S::Idle))
        return std::unexpected(error_from_message("The bootloader reports no session open after BEGIN."));
      // Example with open_timeout 10 s and fault code 3 each time: BEGIN, fault, the notice shown,
      // 250 ms pause, BEGIN again, and so on. About 3 s in, the cable hint is sent. The call fails
      // once 10 s have passed since the first BEGIN.
      if (status->state.is(S::Fault)) {
        std::string failure = fmt::format("The bootloader could not open a session (error {:#06x})", status->error);
        if (!fault_passes(status->error) || clock.now() - start >= open_timeout)
          return std::unexpected(error_from_message(std::move(failure)));
        notice.update();
        clock.sleep_for(kFaultRetry);
        // Leaves the polling loop so the outer loop sends a fresh BEGIN.
        again = true;
      } else if (status->state.is(S::Pending)) {
        const auto waited = clock.now() - poll_start;
        // Pending for kNoticeAfter shows the notice just as a passing fault does; later calls may
        // add the cable hint.
        if (waited >= kNoticeAfter) notice.update();
        if (waited >= kPendingLimit)
          return std::unexpected(error_from_message(fmt::format(
              "The bootloader was still opening the session {} s after BEGIN.",
              std::chrono::duration_cast<std::chrono::seconds>(kPendingLimit).count())));
        clock.sleep_for(kStatusPoll);
      } else {
        return std::unexpected(error_from_message(
            fmt::format("The bootloader returned an unknown session state ({}).", status->state.raw)));
      }
    }
  }
}

// The right half must still be reachable over SMP through `client` for its reset to go out.
std::expected<void, ErrorChain> restart_half(EmberlokHandle& handle, smp::SmpClient& client, Half half) {
  wired::Bridge& bridge = handle.bridge();
  if (half == Half::Right) {
    if (auto reset = smp::reset_board(client); !reset)
      return std::unexpected(context_over_value(reset.error(), "Could not restart the right half out of MCUboot"));
    // Cleared right after the reset went through, before SELECT. A SELECT failure therefore leaves
    // the right half counted as let go.
    handle.let_go(kRightHeld);
    base::debug(kRequestLog, "SELECT {}", half_text(Half::Left));
    // SELECT carries 1, the value logged as the left half.
    if (auto selected = bridge.control_out(code(Request::Select), 1); !selected)
      return std::unexpected(
          context_over_value(selected.error(), "Could not point the bridge away from the right half"));
    base::debug(kLog, "{}: restarting", half_text(Half::Right));
    return {};
  }
  base::debug(kRequestLog, "RELEASE_MD");
  // The MD pin must be released before the reset, or the left half would boot back into its
  // bootloader.
  if (auto released = bridge.control_out(code(Request::ReleaseMd), 0); !released)
    return std::unexpected(context_over_value(released.error(), "Could not release the left half's MD pin"));
  base::debug(kLog, "released the MD pin so the left boots its application");
  base::debug(kRequestLog, "RESET_TARGET {}", half_text(Half::Left));
  // Carries 1, logged as the left half. If RELEASE_MD succeeded but this fails, kLeftHeld stays
  // set and the clean-up still restarts the left half.
  if (auto reset = bridge.control_out(code(Request::ResetTarget), 1); !reset)
    return std::unexpected(context_over_value(reset.error(), "Could not restart the left half"));
  handle.let_go(kLeftHeld);
  base::debug(kLog, "{}: restarting", half_text(Half::Left));
  return {};
}

smp::SmpClient half_smp_client(EmberlokHandle& handle, Half half, uint16_t payload_limit,
                               std::chrono::nanoseconds reply_timeout) {
  const bool left = half == Half::Left;
  auto transport = std::make_unique<wired::WiredTransport>(
      handle.bridge(), left ? wired::BridgeTarget::Left : wired::BridgeTarget::Right, payload_limit,
      left ? wired::SendVariant::SingleMessage : wired::SendVariant::PerLine);
  // The reply timeout is truncated to whole milliseconds, so 1.5 ms becomes 1 ms.
  return smp::SmpClient(std::move(transport), handle.clock(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(reply_timeout));
}

}  // namespace dorn::update
