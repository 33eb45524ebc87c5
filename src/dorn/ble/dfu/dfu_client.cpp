/*
 * Runs the STM32 firmware update over three GATT links: a command link, an image-data link and a
 * status link that delivers replies both as notifications and as reads. `connect` picks the board
 * and opens the links. `ensure_bootloader` and `write_image` then talk to the STM32 through `ask`,
 * `read_status` and the free wait helpers. Each exchange first drains the status link, so that
 * only a notification sent after the command is taken as its answer. Every wait is measured
 * against the caller's clock, and each board reply is turned into a `DfuError` once it shows an
 * error status or a fault.
 */
#include "dorn/ble/dfu/dfu_client.h"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/log.h"
#include "base/overload.h"
#include "dorn/ble/bluez.h"
#include "dorn/ble/select.h"
#include "dorn/ble/uuids.h"

namespace dorn::ble::dfu {
namespace {

constexpr std::string_view kLog = "dorn_ble::dfu::client";

// Command opcodes: each is the first byte written to the command link.
constexpr uint8_t kStart = 0x01;
constexpr uint8_t kStatus = 0x03;
constexpr uint8_t kReboot = 0x04;

constexpr auto kDrainWait = std::chrono::milliseconds(5);
constexpr auto kBootloaderWait = std::chrono::seconds(30);
constexpr auto kPollEvery = std::chrono::seconds(1);
constexpr auto kNoteEvery = std::chrono::seconds(5);
constexpr auto kEraseWait = std::chrono::seconds(60);
constexpr auto kCheckWait = std::chrono::seconds(60);
constexpr auto kCheckReceive = std::chrono::milliseconds(500);
// Counted from zero, so the status read follows chunks 7, 15, 23 and so on.
constexpr size_t kReadEvery = 8;  // chunks between status reads while streaming

constexpr std::string_view kAsking = "asking what the STM32 is doing";
constexpr std::string_view kRebooting = "rebooting the STM32 into its bootloader";
constexpr std::string_view kErasing = "erasing the STM32's flash";
constexpr std::string_view kChecking = "waiting for the STM32 to check the image";
constexpr std::string_view kNoBytes = "the keyboard answered with no bytes at all";

// The command and data links both acquire a write socket; only commands wait for a write response.
// The status link uses notifications and plain reads instead.
constexpr LinkFlags kCommandLink{.notify = false, .acquire = true, .with_response = true};
constexpr LinkFlags kDataLink{.notify = false, .acquire = true, .with_response = false};
constexpr LinkFlags kStatusLink{.notify = true, .acquire = false, .with_response = false};

// Quotes each label with `base::debug`, then wraps the comma-joined result in brackets.
std::string debug_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> quoted;
  for (const auto& l : labels) quoted.push_back(base::debug(l));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

uint64_t whole_seconds(std::chrono::nanoseconds d) {
  // A negative span clamps to 0, and the cast truncates toward zero, so 2.9 s becomes 2.
  return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// An Idle or a Ready status both count as the bootloader running.
bool in_bootloader(const DfuReply& reply) {
  return reply.status == DfuStatus::Kind::Idle || reply.status == DfuStatus::Kind::Ready;
}

// Error status or any fault: the board said no.
std::expected<DfuReply, DfuError> unless_refused(DfuReply reply) {
  if (reply.status == DfuStatus::Kind::Error || reply.fault != DfuFault::Kind::None)
    return std::unexpected(DfuError::Refused{reply.status, reply.fault});
  return reply;
}

// Any reply that `parse_dfu_reply` cannot parse becomes Malformed carrying the kNoBytes text.
std::expected<DfuReply, DfuError> parsed(std::span<const uint8_t> bytes) {
  auto reply = parse_dfu_reply(bytes);
  if (!reply) return std::unexpected(DfuError::Malformed{std::string(kNoBytes)});
  return *reply;
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  // Appends least significant byte first, so 0x12345678 becomes 78 56 34 12.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::string DfuError::NoBoard::text() const {
  std::string s = "no bonded Norvik board to talk to";
  if (query) s += fmt::format(" matching {}", *query);
  return s;
}

std::string DfuError::Ambiguous::text() const {
  return fmt::format("more than one board matches: {}", fmt::join(labels, ", "));
}

std::string DfuError::Refused::text() const {
  return fmt::format("the keyboard refused: {} (status {})", fault.text(), status.text());
}

std::string DfuError::Timeout::text() const {
  return fmt::format("the keyboard said nothing while {} ({})", doing, base::debug(waited));
}

std::string DfuError::NotReady::text() const {
  return fmt::format("the STM32 did not reach its bootloader within {}", base::debug(waited));
}

std::string DfuError::ImageTooLarge::text() const {
  return fmt::format("the image is too large ({} bytes, maximum {})", size, kDfuImageLimit);
}

std::string DfuError::ChunkTooSmall::text() const {
  return fmt::format("{} bytes per write is not enough to carry an image", bytes);
}

// Names the case, then shows its fields through `base::debug` or the field's own `debug`. The
// payload-free case prints only its name.
std::string DfuError::debug() const {
  return std::visit(
      base::Overload{
          [](const Ble& e) { return fmt::format("Ble({})", e.error.debug()); },
          [](const NoBoard& e) { return fmt::format("NoBoard({})", base::debug(e.query)); },
          [](const Ambiguous& e) { return fmt::format("Ambiguous({})", debug_labels(e.labels)); },
          [](const Malformed& e) { return fmt::format("Malformed({})", base::debug(e.message)); },
          [](const Refused& e) {
            return fmt::format("Refused {{ status: {}, fault: {} }}", e.status.debug(), e.fault.debug());
          },
          [](const Timeout& e) {
            return fmt::format("Timeout {{ doing: {}, waited: {} }}", base::debug(e.doing), base::debug(e.waited));
          },
          [](const NotReady& e) { return fmt::format("NotReady {{ waited: {} }}", base::debug(e.waited)); },
          [](const ImageTooLarge& e) { return fmt::format("ImageTooLarge {{ size: {} }}", e.size); },
          [](const EmptyImage&) { return std::string("EmptyImage"); },
          [](const ChunkTooSmall& e) { return fmt::format("ChunkTooSmall({})", e.bytes); },
      },
      value);
}

uint32_t dfu_crc32(std::span<const uint8_t> image) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (size_t at = 0; at < image.size();) {
    // zlib's length parameter is a `uInt`, so the image is fed in pieces of at most 1 GiB. The
    // chained CRC equals one pass over the whole image. An empty image skips the loop and yields
    // the initial value.
    const size_t n = std::min<size_t>(image.size() - at, 1u << 30);
    crc = ::crc32(crc, image.data() + at, static_cast<uInt>(n));
    at += n;
  }
  return static_cast<uint32_t>(crc);
}

std::expected<DfuClient, DfuError> DfuClient::connect(const std::optional<std::string>& query, base::Clock& clock) {
  auto backend = BluezBackend::open(clock);
  // Whatever the backend's own error is, it is reported as NoAdapter.
  if (!backend) return std::unexpected(DfuError(BleError::NoAdapter{}));
  auto boards = backend->scan();
  if (!boards) return std::unexpected(DfuError(std::move(boards.error())));

  std::string path;
  // The four selection outcomes map to one board path or to the NoBoard, Ambiguous and NotBonded
  // errors.
  const auto chosen = select_boards(*boards, query, FirmwareUpdateFilter{});
  if (auto* found = std::get_if<selection::Found>(&chosen)) {
    path = found->board->path;
    base::debug(kLog, "updating {}", board_label(*found->board));
  } else if (std::holds_alternative<selection::Nothing>(chosen)) {
    return std::unexpected(DfuError::NoBoard{query});
  } else if (auto* several = std::get_if<selection::Several>(&chosen)) {
    return std::unexpected(DfuError::Ambiguous{several->labels});
  } else {
    return std::unexpected(DfuError(BleError::NotBonded{std::get<selection::NotBonded>(chosen).label}));
  }
  // Discovery is stopped before the links are opened.
  backend->stop_discovery();

  // The links open in order: command, data, status. If a later one fails, the early return
  // releases those already opened.
  auto command = backend->connect_with(path, kFirmwareUpdateService, kFirmwareUpdateCommand, kCommandLink);
  if (!command) return std::unexpected(DfuError(std::move(command.error())));
  auto data = backend->connect_with(path, kFirmwareUpdateService, kFirmwareUpdateData, kDataLink);
  if (!data) return std::unexpected(DfuError(std::move(data.error())));
  auto status = backend->connect_with(path, kFirmwareUpdateService, kFirmwareUpdateStatus, kStatusLink);
  if (!status) return std::unexpected(DfuError(std::move(status.error())));
  return DfuClient(std::move(*command), std::move(*data), std::move(*status), clock);
}

DfuClient::DfuClient(std::unique_ptr<GattLink> command, std::unique_ptr<GattLink> data,
                     std::unique_ptr<GattLink> status, base::Clock& clock)
    : command_(std::move(command)), data_(std::move(data)), status_(std::move(status)), clock_(&clock) {
  // Clears the low bit, so an MTU of 247 gives 246-byte chunks. An MTU of 1 gives 0, which
  // `write_image` rejects as ChunkTooSmall.
  chunk_ = data_->mtu() & ~size_t{1};
}

void drain_stale_notifications(GattLink& status) {
  for (;;) {
    // Stops at the first link error or at the first attempt that brings nothing within kDrainWait.
    auto got = status.recv(kDrainWait);
    if (!got || !*got) return;
    base::debug(kLog, "dropping a notification left over from an earlier command: [{}]", fmt::join(**got, ", "));
  }
}

std::expected<DfuReply, DfuError> wait_for_dfu_status(GattLink& status, std::chrono::nanoseconds wait,
                                                      std::string_view doing, base::Clock& clock) {
  const auto deadline = base::deadline_or_stop(clock.now(), wait);
  // An empty receive before the deadline retries with the remaining time. The first notification
  // that arrives is parsed and returned, whatever its status.
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) return std::unexpected(DfuError::Timeout{std::string(doing), wait});
    auto got = status.recv(deadline - now);
    if (!got) return std::unexpected(DfuError(std::move(got.error())));
    if (*got) return parsed(**got);
  }
}

std::expected<void, DfuError> DfuClient::send(std::span<const uint8_t> command) {
  auto written = command_->write(command);
  if (!written) return std::unexpected(DfuError(std::move(written.error())));
  return {};
}

std::expected<DfuReply, DfuError> DfuClient::ask(uint8_t command, std::string_view doing) {
  // Without this, a notification left from an earlier command could be taken as this command's
  // answer.
  drain_stale_notifications(*status_);
  const uint8_t bytes[] = {command};
  if (auto sent = send(bytes); !sent) return std::unexpected(std::move(sent.error()));
  return wait_for_dfu_status(*status_, reply_wait, doing, *clock_);
}

std::expected<DfuReply, DfuError> DfuClient::read_status() {
  // Reads the status characteristic directly instead of waiting for a notification.
  auto value = status_->read();
  if (!value) return std::unexpected(DfuError(std::move(value.error())));
  return parsed(*value);
}

std::expected<void, DfuError> DfuClient::ensure_bootloader(const StepFn& on_step) {
  const auto start = clock_->now();
  auto since_start = [&] { return whole_seconds(clock_->now() - start); };
  // Only the Locked fault ends the check. Other faults, such as a failed reboot, lead to waiting
  // for the bootloader.
  auto locked = [](const DfuReply& r) -> std::expected<void, DfuError> {
    if (r.fault == DfuFault::Kind::Locked) return std::unexpected(DfuError::Refused{r.status, r.fault});
    return {};
  };

  auto first = ask(kStatus, kAsking);
  if (!first) return std::unexpected(std::move(first.error()));
  if (auto ok = locked(*first); !ok) return ok;
  if (in_bootloader(*first)) {
    on_step({BootloaderStep::Kind::AlreadyInBootloader});
    return {};
  }

  on_step({BootloaderStep::Kind::Rebooting});
  // The reply to REBOOT may already report the bootloader, which counts as Arrived.
  auto rebooted = ask(kReboot, kRebooting);
  if (!rebooted) return std::unexpected(std::move(rebooted.error()));
  if (auto ok = locked(*rebooted); !ok) return ok;
  if (in_bootloader(*rebooted)) {
    on_step({BootloaderStep::Kind::Arrived, since_start()});
    return {};
  }

  base::debug(kLog, "the board could not put the STM32 in its bootloader ({}); waiting in case it is reset by hand",
              rebooted->fault.text());
  auto noted = clock_->now();
  for (;;) {
    // `start` predates the first two asks, so their time counts against kBootloaderWait. NotReady
    // carries the actual elapsed time, which can exceed 30 s because each ask may wait up to
    // `reply_wait`.
    if (clock_->now() - start >= kBootloaderWait) return std::unexpected(DfuError::NotReady{clock_->now() - start});
    clock_->sleep_until(clock_->now() + kPollEvery);
    auto reply = ask(kStatus, kAsking);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (auto ok = locked(*reply); !ok) return ok;
    if (in_bootloader(*reply)) {
      on_step({BootloaderStep::Kind::Arrived, since_start()});
      return {};
    }
    // Reports StillWaiting once at least kNoteEvery has passed since the last report.
    if (clock_->now() - noted >= kNoteEvery) {
      on_step({BootloaderStep::Kind::StillWaiting, since_start()});
      noted = clock_->now();
    }
  }
}

std::expected<void, DfuError> DfuClient::write_image(std::span<const uint8_t> image, const TransferFn& on_transfer) {
  const uint64_t size = image.size();
  // The checks run in order: empty image, then a chunk size under 2, then an image over the limit.
  if (image.empty()) return std::unexpected(DfuError::EmptyImage{});
  if (chunk_ < 2) return std::unexpected(DfuError::ChunkTooSmall{chunk_});
  if (image.size() > kDfuImageLimit) return std::unexpected(DfuError::ImageTooLarge{image.size()});

  on_transfer({DfuTransfer::Phase::Erasing, 0, size});
  const uint32_t crc = dfu_crc32(image);
  // The drain comes before START, so the erase answer cannot be a leftover notification.
  drain_stale_notifications(*status_);
  // START is 9 bytes: the opcode, the size and the CRC, both little-endian. A 1000-byte image
  // gives 01 E8 03 00 00 followed by the four CRC bytes.
  std::vector<uint8_t> start{kStart};
  put_le32(start, static_cast<uint32_t>(size));
  put_le32(start, crc);
  // A failed START write is only logged. The status answer within kEraseWait decides what happens
  // next.
  if (auto sent = command_->write(start); !sent)
    base::warn(kLog, "the START write did not come back cleanly ({}); waiting anyway", sent.error().text());

  auto answer = wait_for_dfu_status(*status_, kEraseWait, kErasing, *clock_);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto ready = unless_refused(*answer);
  if (!ready) return std::unexpected(std::move(ready.error()));
  // After START, only Ready lets streaming begin; any other status that is not a refusal is
  // reported as Malformed.
  if (ready->status != DfuStatus::Kind::Ready)
    return std::unexpected(DfuError::Malformed{
        fmt::format("the keyboard answered a start with {} rather than being ready", ready->status.text())});
  on_transfer({DfuTransfer::Phase::Erasing, size, size});
  on_transfer({DfuTransfer::Phase::Writing, 0, size});

  size_t written = 0;
  // With 244-byte chunks, a 1000-byte image goes out as four 244-byte writes and one 24-byte
  // write.
  for (size_t count = 0; written < image.size(); ++count) {
    const size_t n = std::min(image.size() - written, chunk_);
    auto sent = data_->write(image.subspan(written, n));
    if (!sent) return std::unexpected(DfuError(std::move(sent.error())));
    written += n;
    // The status read is skipped after the final chunk, because the check loop below reads the
    // status from then on.
    if (count % kReadEvery != kReadEvery - 1 || written >= image.size()) continue;
    auto read = read_status();
    if (!read) return std::unexpected(std::move(read.error()));
    auto now = unless_refused(*read);
    if (!now) return std::unexpected(std::move(now.error()));
    // Progress uses the board's own count clamped to the image size, or the bytes written when the
    // reply carries none.
    const uint64_t done = now->detail ? std::min<uint64_t>(*now->detail, size) : written;
    on_transfer({DfuTransfer::Phase::Writing, done, size});
  }
  on_transfer({DfuTransfer::Phase::Writing, size, size});
  on_transfer({DfuTransfer::Phase::Resetting});

  const auto deadline = base::deadline_or_stop(clock_->now(), kCheckWait);
  for (;;) {
    const auto now = clock_->now();
    if (now >= deadline) return std::unexpected(DfuError::Timeout{std::string(kChecking), kCheckWait});
    // Each receive is capped at kCheckReceive. When nothing arrives, the status is read directly,
    // so a missed Done notification is still seen.
    auto got = status_->recv(std::min<std::chrono::nanoseconds>(deadline - now, kCheckReceive));
    if (!got) return std::unexpected(DfuError(std::move(got.error())));
    auto reply = *got ? parsed(**got) : read_status();
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto fine = unless_refused(*reply);
    if (!fine) return std::unexpected(std::move(fine.error()));
    // Any non-refused status other than Done keeps the loop waiting until kCheckWait runs out.
    if (fine->status == DfuStatus::Kind::Done) {
      on_transfer({DfuTransfer::Phase::Complete});
      return {};
    }
  }
}

}  // namespace dorn::ble::dfu
