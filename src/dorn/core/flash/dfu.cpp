/*
 * Drives a DfuSe bootloader over USB control transfers to erase, write and start an image.
 * flash_dfu claims interface 0 and clears a left-over error state. It then erases each page from
 * the base through one page past the image, writes the image a page at a time, points the device
 * back at the base and leaves DFU mode. Each step is a DNLOAD followed by GETSTATUS requests,
 * polled through a DfuPoll on the handle's clock. Any failed transfer or reported error stops the
 * flash at once.
 */
#include "dorn/core/flash/dfu.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log.h"

namespace dorn::core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "dorn_core::flash::dfu";
constexpr auto kTransferTimeout = 5000ms;
// No device is given longer than this to finish one step, whatever bwPollTimeout says (24 bits of
// milliseconds would be 4.7 hours).
constexpr auto kPollLimit = 10s;
constexpr auto kPollFloor = 100ms;
constexpr auto kBeforeLeave = 1s;

enum : uint8_t { kDnload = 1, kGetStatus = 3, kClrStatus = 4 };
enum : uint8_t { kSetAddress = 0x21, kErasePage = 0x41 };
constexpr uint8_t kOut = 0x21;  // class request, to the interface
constexpr uint8_t kIn = 0xA1;

TransportError dfu_error(std::string what) { return TransportError::Dfu{std::move(what)}; }
TransportError transfer_error(const UsbTransferError& e) { return TransportError::Transfer{e}; }

bool is(uint8_t state, DfuState s) { return state == static_cast<uint8_t>(s); }

std::expected<void, TransportError> dnload(UsbHandle& dev, uint16_t block, std::span<const uint8_t> data) {
  auto sent = dev.control_out({kOut, kDnload, block, 0}, data, kTransferTimeout);
  if (!sent) return std::unexpected(transfer_error(sent.error()));
  return {};
}

// Only dfuDNBUSY keeps the loop going. Any other state is handed back unchecked, so the caller
// must test it for errors.
std::expected<DfuStatusReply, TransportError> wait_while_busy(UsbHandle& dev, DfuStatusReply r, uint32_t address) {
  DfuPoll poll(dev.clock());
  while (is(r.state, DfuState::dfuDNBUSY)) {
    if (!poll.wait(r)) return std::unexpected(dfu_error(fmt::format("the device stayed busy at {:#010x}", address)));
    auto next = get_status(dev);
    if (!next) return next;
    r = *next;
  }
  return r;
}

// The command byte is followed by the address in little-endian order. For example, 0x21 with
// 0x08000800 becomes 21 00 08 00 08.
std::expected<void, TransportError> dfuse_command(UsbHandle& dev, uint8_t command, uint32_t address) {
  std::array<uint8_t, 5> cmd{command, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
  // Erasing page 0 is written as the command byte alone, as the bootloaders expect.
  const size_t length = command == kErasePage && address == 0 ? 1 : cmd.size();
  if (auto sent = dnload(dev, 0, std::span(cmd).first(length)); !sent) return sent;
  // The status is read once before any wait, and polling continues only while that reply says
  // dfuDNBUSY.
  auto status = get_status(dev);
  if (!status) return std::unexpected(status.error());
  auto done = wait_while_busy(dev, *status, address);
  if (!done) return std::unexpected(done.error());
  return check_dfu_status(*done, address);
}

std::expected<void, TransportError> write_block(UsbHandle& dev, uint32_t address, std::span<const uint8_t> chunk) {
  // The address pointer is set before every block, so each block lands at its own address,
  // independent of earlier blocks.
  if (auto set = dfuse_command(dev, kSetAddress, address); !set) return set;
  if (auto sent = dnload(dev, 2, chunk); !sent) return sent;
  auto status = get_status(dev);
  if (!status) return std::unexpected(status.error());
  DfuPoll poll(dev.clock());
  // Unlike wait_while_busy, this loop waits for dfuDNLOAD_IDLE and checks the status on every
  // turn. An error state therefore ends it before the deadline.
  while (!is(status->state, DfuState::dfuDNLOAD_IDLE)) {
    if (auto ok = check_dfu_status(*status, address); !ok) return ok;
    if (!poll.wait(*status)) return std::unexpected(dfu_error(fmt::format("the device stayed busy at {:#010x}", address)));
    status = get_status(dev);
    if (!status) return std::unexpected(status.error());
  }
  return check_dfu_status(*status, address);
}

// The empty download starts the application; the device then drops off the bus, which is success.
std::expected<void, TransportError> leave_dfu(UsbHandle& dev, uint32_t address) {
  if (auto sent = dnload(dev, 2, {}); !sent) return sent;
  auto status = get_status(dev);
  if (!status) return std::unexpected(status.error());
  DfuPoll poll(dev.clock());
  while (!is(status->state, DfuState::dfuMANIFEST)) {
    if (auto ok = check_dfu_status(*status, address); !ok) return ok;
    if (!poll.wait(*status)) return std::unexpected(dfu_error("the device did not leave DFU mode"));
    status = get_status(dev);
    // Only a failed GETSTATUS counts as the device being gone. A reply that shows an error still
    // fails through check_dfu_status.
    if (!status) return {};  // gone
  }
  return check_dfu_status(*status, address);
}

}  // namespace

std::string status_name(uint8_t status) {
  static constexpr std::string_view kNames[] = {
      "OK",      "errTARGET", "errFILE",    "errWRITE",   "errERASE",    "errCHECK_ERASED", "errPROG",    "errVERIFY",
      "errADDRESS", "errNOTDONE", "errFIRMWARE", "errVENDOR", "errUSBR", "errPOR",          "errUNKNOWN", "errSTALLEDPKT",
  };
  // bStatus values 0 to 15 index the table in order. For example, 0x1F falls outside it and reads
  // "status 0x1f".
  if (status < std::size(kNames)) return std::string(kNames[status]);
  return fmt::format("status {:#04x}", status);
}

std::expected<DfuStatusReply, TransportError> parse_dfu_status(std::span<const uint8_t> answer) {
  if (answer.size() < 6) return std::unexpected(dfu_error("GETSTATUS returned fewer than 6 bytes"));
  // bwPollTimeout is three little-endian bytes, so 64 00 00 reads as 100 ms. iString, the sixth
  // byte, is not kept.
  return DfuStatusReply{answer[0], static_cast<uint32_t>(answer[1] | answer[2] << 8 | answer[3] << 16), answer[4]};
}

std::expected<void, TransportError> check_dfu_status(const DfuStatusReply& r, uint32_t address) {
  if (r.status == 0 && !is(r.state, DfuState::dfuERROR)) return {};
  // A status other than OK is reported by its name. An OK status in state dfuERROR is reported as
  // dfuERROR.
  const std::string name = r.status != 0 ? status_name(r.status) : "dfuERROR";
  return std::unexpected(dfu_error(fmt::format("the device reported {} at {:#010x}", name, address)));
}

// The deadline is fixed when the poller is made, so all waits of one step count against the same
// 10 s.
DfuPoll::DfuPoll(base::Clock& clock) : clock_(clock), deadline_(clock.now() + kPollLimit) {}

bool DfuPoll::wait(const DfuStatusReply& r) {
  const auto now = clock_.now();
  if (now >= deadline_) return false;
  // A reply asking for 20 ms still waits 100 ms. A reply asking for 5000 ms with 3 s left waits 3
  // s, and the next call returns false.
  auto wait = std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(r.poll_timeout), kPollFloor);
  wait = std::min<std::chrono::nanoseconds>(wait, deadline_ - now);
  base::debug(kLog, "DFU: polling — state={:#04x}, status={:#04x}, timeout={}ms", r.state, r.status,
              std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  clock_.sleep_for(wait);
  return true;
}

std::expected<DfuStatusReply, TransportError> get_status(UsbHandle& dev) {
  std::array<uint8_t, 6> buf{};
  // A shorter answer is cut to the bytes actually received, so that parse_dfu_status refuses it.
  auto n = dev.control_in({kIn, kGetStatus, 0, 0}, buf, kTransferTimeout);
  if (!n) return std::unexpected(transfer_error(n.error()));
  return parse_dfu_status(std::span(buf).first(*n));
}

std::expected<void, TransportError> flash_dfu(UsbHandle& dev, std::span<const uint8_t> image, uint32_t base,
                                              const FlashProgressFn& progress) {
  const uint64_t length = image.size();
  // Erasing counts up to length plus one page, and writing adds length, so the two phases together
  // reach the total.
  const uint64_t total = 2 * length + kDfuPageSize;
  const auto report = [&](FlashPhase phase, uint64_t bytes, uint64_t of) {
    if (progress) progress(FlashProgress{phase, bytes, of});
  };

  // The image and one page after it must fit below the end of the flash.
  if (base + length + kDfuPageSize > kDfuFlashEnd)
    return std::unexpected(TransportError::InvalidFirmware{fmt::format("firmware too large: {} bytes exceeds flash capacity", length)});

  if (auto claimed = dev.claim_interface(0); !claimed) return std::unexpected(TransportError::Usb{claimed.error()});

  // A device left in dfuERROR by an earlier run takes nothing until its status is cleared.
  auto status = get_status(dev);
  if (!status) return std::unexpected(status.error());
  // After CLRSTATUS the state is read again. A device still in dfuERROR stops the flash before
  // anything is erased.
  if (is(status->state, DfuState::dfuERROR)) {
    base::debug(kLog, "DFU: clearing error status");
    auto cleared = dev.control_out({kOut, kClrStatus, 0, 0}, {}, kTransferTimeout);
    if (!cleared) return std::unexpected(transfer_error(cleared.error()));
    status = get_status(dev);
    if (!status) return std::unexpected(status.error());
    if (is(status->state, DfuState::dfuERROR)) return std::unexpected(dfu_error("failed to clear error status"));
  }

  // Every page the image touches and the one after its end.
  base::info(kLog, "DFU: erasing flash");
  const uint64_t erase_end = base + length + kDfuPageSize;
  uint64_t n = 0;
  // With base 0x08000000 and 5000 bytes, erase_end is base + 7048. Pages at offsets 0, 2048, 4096
  // and 6144 are erased, and the fourth report is capped at 7048 of 12048.
  for (uint64_t page = base; page < erase_end; page += kDfuPageSize) {
    base::debug(kLog, "DFU: erasing sector at {:#010x}", page);
    if (auto erased = dfuse_command(dev, kErasePage, static_cast<uint32_t>(page)); !erased) return erased;
    ++n;
    report(FlashPhase::Erasing, std::min<uint64_t>(kDfuPageSize * n, length + kDfuPageSize), total);
  }

  base::info(kLog, "DFU: writing {} bytes of firmware", length);
  for (uint64_t offset = 0; offset < length; offset += kDfuPageSize) {
    // The last chunk is the remainder. For example, 5000 bytes are written as 2048, 2048 and 904,
    // reporting 9096, 11144 and 12048.
    const uint64_t chunk = std::min<uint64_t>(kDfuPageSize, length - offset);
    const uint32_t address = static_cast<uint32_t>(base + offset);
    base::debug(kLog, "DFU: writing block at {:#010x}", address);
    if (auto written = write_block(dev, address, image.subspan(offset, chunk)); !written) return written;
    report(FlashPhase::Writing, length + kDfuPageSize + offset + chunk, total);
  }

  // Resetting and Complete carry no byte counts, only the phase.
  report(FlashPhase::Resetting, 0, 0);
  dev.clock().sleep_for(kBeforeLeave);
  // The device starts the application at the address pointer when it leaves.
  if (auto set = dfuse_command(dev, kSetAddress, base); !set) return set;
  base::info(kLog, "DFU: rebooting device");
  if (auto left = leave_dfu(dev, base); !left) return left;
  report(FlashPhase::Complete, 0, 0);
  return {};
}

}  // namespace dorn::core
