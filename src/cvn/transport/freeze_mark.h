#pragma once
// Asking the keyboard to mark its freeze record as reported, as a job on the keyboard session.
//
// Request: message type 21, no payload. Answer: type 21 with one status byte (0 marked, 0x80 the
// left half did not answer, 0x81 no link to the left half, 0x82 busy); a keyboard that does not
// know the request answers 0xFF 0xFF.
#include <cstdint>
#include <optional>

#include "base/channel.h"
#include "base/clock.h"
#include "cvn/transport/session.h"

namespace cvn::transport {

// Sends the request and waits up to 1 s for the answer, then puts the status on `reply`: none when
// nothing came in time, the keyboard did not know the request, or the link ended. Every other
// message that arrives meanwhile goes to the session's sink, in arrival order; the answer does not.
[[nodiscard]] SessionJob freeze_mark_job(base::Sender<std::optional<uint8_t>> reply, base::Clock& clock);

}  // namespace cvn::transport
