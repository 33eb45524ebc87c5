#pragma once
// The STM32 system bootloader (0483:DF11) and the Emberlok bootloaders speak USB DFU 1.1 with ST's
// DfuSe commands (application note AN3156): erasing a page and setting the address pointer are
// DNLOAD requests with wValue 0 carrying a command; image blocks are DNLOAD requests with wValue 2,
// written at the address pointer; an empty DNLOAD with wValue 2 leaves DFU mode (manifestation).
//
// Requests, all class requests to interface 0, each with a 5 s time-out:
//   DNLOAD 0x21/1, GETSTATUS 0xA1/3 (6 bytes: bStatus, bwPollTimeout u24 LE, bState, iString),
//   CLRSTATUS 0x21/4.
// Commands: 0x21 + u32 LE address (set address pointer), 0x41 + u32 LE page (erase page).
//
// The device is polled while it reports dfuDNBUSY, waiting bwPollTimeout ms (at least 100 ms); no
// poll loop lasts longer than 10 s, whatever bwPollTimeout says. A status other than OK, or
// dfuERROR, after a command, a block or the leave request fails the flash with the status's name.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "dorn/core/flash/progress.h"
#include "dorn/core/transport_error.h"
#include "dorn/core/usb_handle.h"

namespace dorn::core {

inline constexpr uint32_t kDfuPageSize = 0x800;
inline constexpr uint32_t kDfuFlashEnd = 0x08040000;

// DFU 1.1 bState values.
enum class DfuState : uint8_t {
  appIDLE = 0,
  appDETACH = 1,
  dfuIDLE = 2,
  dfuDNLOAD_SYNC = 3,
  dfuDNBUSY = 4,
  dfuDNLOAD_IDLE = 5,
  dfuMANIFEST_SYNC = 6,
  dfuMANIFEST = 7,
  dfuMANIFEST_WAIT_RESET = 8,
  dfuUPLOAD_IDLE = 9,
  dfuERROR = 10,
};

// DFU 1.1 bStatus values.
enum class DfuStatus : uint8_t {
  OK = 0x00,
  errTARGET = 0x01,
  errFILE = 0x02,
  errWRITE = 0x03,
  errERASE = 0x04,
  errCHECK_ERASED = 0x05,
  errPROG = 0x06,
  errVERIFY = 0x07,
  errADDRESS = 0x08,
  errNOTDONE = 0x09,
  errFIRMWARE = 0x0A,
  errVENDOR = 0x0B,
  errUSBR = 0x0C,
  errPOR = 0x0D,
  errUNKNOWN = 0x0E,
  errSTALLEDPKT = 0x0F,
};

// The standard's name ("errWRITE"); "status 0x1f" outside the table.
[[nodiscard]] std::string status_name(uint8_t status);

struct DfuStatusReply {
  uint8_t status = 0;         // bStatus
  uint32_t poll_timeout = 0;  // bwPollTimeout, ms
  uint8_t state = 0;          // bState
  bool operator==(const DfuStatusReply&) const = default;
};

// A GETSTATUS answer as it came. `Dfu` "GETSTATUS returned fewer than 6 bytes" on a short answer;
// bytes past the sixth are not read.
[[nodiscard]] std::expected<DfuStatusReply, TransportError> parse_dfu_status(std::span<const uint8_t> answer);
// A failure the device reports: a status other than OK, or dfuERROR; `Dfu` "the device reported
// {name} at {address}".
[[nodiscard]] std::expected<void, TransportError> check_dfu_status(const DfuStatusReply& reply, uint32_t address);

// One step's polling: waits bwPollTimeout (at least 100 ms) between status requests, all of them
// within 10 s of the first.
class DfuPoll {
 public:
  explicit DfuPoll(base::Clock& clock);
  // Waits on the clock before asking again; false (at once) when the time is up.
  bool wait(const DfuStatusReply& reply);

 private:
  base::Clock& clock_;
  base::SteadyTime deadline_;
};

// One GETSTATUS. `Dfu` "GETSTATUS returned fewer than 6 bytes" on a short answer.
[[nodiscard]] std::expected<DfuStatusReply, TransportError> get_status(UsbHandle& device);

// Writes `image` at `flash_base` (the device table's row says where) of an opened DfuSe device (erasing the pages it covers and
// the one after it), then makes the device leave DFU mode. Claims interface 0. Waits go through the
// handle's clock.
[[nodiscard]] std::expected<void, TransportError> flash_dfu(UsbHandle& device, std::span<const uint8_t> image,
                                                           uint32_t flash_base, const FlashProgressFn& progress);

}  // namespace dorn::core
