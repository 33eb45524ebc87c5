#pragma once
// Marking a half's freshly written image for test over the cable, so that MCUboot boots it at the
// half's next restart and keeps it only once it is confirmed.
//
// The mark is an SMP image-state write through the bridge. Its reply can get lost on the way back
// although the mark itself took effect; when no reply comes, the half is probed (bridge status,
// what the half still sends, a resync newline, a fresh image-state read) and the mark counts when
// the listing shows it, rather than failing an update that in fact went through.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "dorn/smp/smp_client.h"
#include "dorn/smp/img.h"
#include "dorn/update/errors.h"
#include "dorn/update/wired_session.h"

namespace dorn::update {

// The longest the mark's reply is waited for: a lost reply costs no more before the probe starts.
inline constexpr std::chrono::seconds kMarkReplyLimit{3};

// Marks the image of `hash` for test through `client` (the half's client over `data`). `control`
// carries the probe's status reads, listening and resync newline; `payload_limit` and
// `reply_timeout` size the fresh client of the probe.
[[nodiscard]] std::expected<void, ErrorChain> mark_for_test(EmberlokHandle& control, EmberlokHandle& data, Half half,
                                                            smp::SmpClient& client, std::span<const uint8_t> hash,
                                                            uint16_t payload_limit,
                                                            std::chrono::nanoseconds reply_timeout);

// Diagnostics: logs what arrives from the bridge for up to 2 s (one read of at most 300 ms at a
// time), or that nothing did. `label` says when it listened.
void listen_to_half(EmberlokHandle& control, Half half, std::string_view label);

// "slot 1 carries 0a1b2c3d…e5f60718 (2.1.0) [pending bootable]", as the cable run logs a listing.
[[nodiscard]] std::string slot_carries_text(const smp::ImageSlot& slot);

}  // namespace dorn::update
