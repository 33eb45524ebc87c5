#pragma once
// The live link of a Wireless Pellion over Bluetooth: a backend of its own for the one open, the
// board picked by its registry key among the boards carrying the live service, the keyboard-to-host
// notifications and the host-to-keyboard writes, and the HID worker over the pair.
#include <expected>
#include <string>

#include "base/clock.h"
#include "cvn/transport/session_events.h"
#include "dorn/core/hid_worker.h"

namespace cvn::transport {

// The board key is what the board registry holds for the device (its object path). Errors: no
// backend is Transport "no Bluetooth adapter"; no board DeviceNotFound; several or one not bonded,
// a failed scan or link, Transport with the Bluetooth layer's text; a board without the live
// characteristics WirelessFirmware. Waits only where the backend does. The clock is the backend's and
// the links' (their worker's pass over notifications), as a cable's HID worker reads on real time.
[[nodiscard]] std::expected<dorn::core::HidWorker, ConnectionError> open_ble_live(
    const std::string& board_key, base::Clock& clock = base::real_clock());

}  // namespace cvn::transport
