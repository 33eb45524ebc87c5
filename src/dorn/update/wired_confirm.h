#pragma once
// After a half is back from its restart over the cable: what it runs, whether it keeps the new image,
// and whether both halves ended on the bundle's build.
//
// The bridge answers CONFIRM (read what a half runs, or make it keep an image) in its result block,
// read with CONFIRM_RESULT: Idle while it has not taken the request, Busy while the half works on it,
// then Done with the half's answer. A CONFIRM the bridge never took is sent again a few times.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "dorn/core/listing.h"
#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"
#include "dorn/update/text.h"
#include "dorn/update/wired_session.h"
#include "dorn/wired/status.h"

namespace dorn::update {

// The timing of a wait for the result block.
struct ConfirmSchedule {
  std::chrono::nanoseconds first_delay;    // after a CONFIRM, before the first poll
  std::chrono::nanoseconds poll_interval;
  std::chrono::nanoseconds idle_limit;     // still Idle this long after the send: send it again
  std::chrono::nanoseconds give_up;        // from the last send
  uint32_t repeats = 0;                    // CONFIRMs sent again at most
};
inline constexpr ConfirmSchedule kConfirmSchedule{std::chrono::milliseconds(5), std::chrono::milliseconds(50),
                                                  std::chrono::milliseconds(250), std::chrono::seconds(10), 2};

// What the cable run keeps of each half it took, in the order it took them.
struct WrittenHalf {
  std::string version;                                // of the slot carrying the bundle's hash ("" when none)
  std::vector<uint8_t> previous_hash;                 // slot 0 before anything was written ("" when unlisted)
  std::optional<std::vector<uint8_t>> reported_hash;  // what the half reported after its restart
  Half half = Half::Left;
  bool operator==(const WrittenHalf&) const = default;
};

// Polls the result block after a CONFIRM until it is Done. Fails with the request error for 0x87
// when the bridge never took the CONFIRM or did not finish it in time.
[[nodiscard]] std::expected<wired::ConfirmResult, wired::WiredError> wait_confirm_result(
    EmberlokHandle& bridge, Half half, wired::ConfirmMode mode, std::span<const uint8_t> hash,
    const ConfirmSchedule& schedule = kConfirmSchedule);

// What a restarted half runs, asked again until it answers, `wait` after `start` has passed, or the
// bridge has refused even STATUS for 15 s. Never fails: a half that cannot say gives a Problem.
[[nodiscard]] RunningReport read_running(EmberlokHandle& bridge, Half half, std::span<const uint8_t> expected_hash,
                                         base::SteadyTime start, std::chrono::nanoseconds wait);

// Makes the half keep the image with `hash`.
[[nodiscard]] std::expected<void, ErrorChain> keep_half(EmberlokHandle& bridge, Half half,
                                                        std::span<const uint8_t> hash);

// Both halves on the bundle's build: each reported hash against the bundle image's, each version
// against the bundle's. Fails with `wired::Mismatched` naming every difference.
[[nodiscard]] std::expected<void, ErrorChain> check_builds(const Bundle& bundle, std::span<const WrittenHalf> records);

// A half stopped answering during the run: its link closed.
struct HalfGone {
  Half half = Half::Left;
  std::string text() const;
};

// Marks a half step's failure with its half; a link to the half that closed becomes HalfGone.
[[nodiscard]] ErrorChain tag_with_half(Half half, ErrorChain error);

// The run's failure when halves did not keep their images: the failed halves (left before right),
// or with none failed `fallback` as the reason.
using HalfConfirm = std::pair<Half, std::optional<ErrorChain>>;
[[nodiscard]] ErrorChain not_confirmed_error(std::span<const HalfConfirm> results, std::string_view fallback);

// Logs what the bridge and the bus show when the bridge refuses a request; true when the bridge
// still answered STATUS.
bool look_on_usb(EmberlokHandle& bridge);

// What is plugged in; none (logged) when the listing failed.
[[nodiscard]] std::optional<std::vector<core::UsbDeviceInfo>> usb_keyboards();

}  // namespace dorn::update
