#pragma once
// The STM32's firmware update over Bluetooth: the client of the board's firmware-update service.
// It finds the one bonded board offering the service, opens its command, image-data and status
// characteristics, makes sure the STM32 runs its bootloader, announces the image (size and CRC-32),
// streams it and waits for the STM32 to find it good. Blocking, used from one thread; every wait
// goes through the clock given to `connect`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error_variant.h"
#include "dorn/ble/backend.h"
#include "dorn/ble/dfu/reply.h"

namespace dorn::ble::dfu {

// The largest image the STM32 takes over Bluetooth.
inline constexpr size_t kDfuImageLimit = 245760;

struct DfuErrorCases {
  struct Ble { BleError error; std::string text() const { return error.text(); } };
  struct NoBoard { std::optional<std::string> query; std::string text() const; };
  struct Ambiguous { std::vector<std::string> labels; std::string text() const; };
  struct Malformed { std::string message; std::string text() const { return message; } };
  struct Refused { DfuStatus status; DfuFault fault; std::string text() const; };
  struct Timeout { std::string doing; std::chrono::nanoseconds waited; std::string text() const; };
  struct NotReady { std::chrono::nanoseconds waited; std::string text() const; };
  struct ImageTooLarge { size_t size; std::string text() const; };
  struct EmptyImage { std::string text() const { return "the image is empty"; } };
  struct ChunkTooSmall { size_t bytes; std::string text() const; };
  using Variant = std::variant<Ble, NoBoard, Ambiguous, Malformed, Refused, Timeout, NotReady, ImageTooLarge,
                               EmptyImage, ChunkTooSmall>;
};

struct DfuError : base::ErrorVariant<DfuErrorCases> {
  using ErrorVariant::ErrorVariant;
  DfuError(BleError e) : ErrorVariant(Ble{std::move(e)}) {}  // NOLINT: a Bluetooth failure is a DFU failure

  // "Refused { status: Error, fault: Verify }", "Timeout { doing: \"…\", waited: 10s }", …
  [[nodiscard]] std::string debug() const;
};

// A step of making sure of the bootloader, with the whole seconds since the check began.
struct BootloaderStep {
  enum class Kind : uint8_t { AlreadyInBootloader, Rebooting, StillWaiting, Arrived };
  Kind kind = Kind::AlreadyInBootloader;
  uint64_t seconds = 0;  // StillWaiting and Arrived
  bool operator==(const BootloaderStep&) const = default;
};

// How far the image write is. Erasing and Writing count bytes; Resetting and Complete carry none.
// The phases are in the order (and have the numbers) of the flash progress.
struct DfuTransfer {
  enum class Phase : uint8_t { Erasing = 0, Writing = 1, Resetting = 2, Complete = 3 };
  Phase phase = Phase::Erasing;
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const DfuTransfer&) const = default;
};

using StepFn = std::function<void(const BootloaderStep&)>;
using TransferFn = std::function<void(const DfuTransfer&)>;

// The CRC-32 of IEEE 802.3 over the whole image.
[[nodiscard]] uint32_t dfu_crc32(std::span<const uint8_t> image);

class DfuClient {
 public:
  // Finds the bonded board with the firmware-update service (`query` narrows the choice) and opens
  // its three links; the backend is let go once they are open.
  [[nodiscard]] static std::expected<DfuClient, DfuError> connect(const std::optional<std::string>& query,
                                                                 base::Clock& clock);
  // Over links already open (command: write; data: write; status: notifications and reads).
  DfuClient(std::unique_ptr<GattLink> command, std::unique_ptr<GattLink> data, std::unique_ptr<GattLink> status,
            base::Clock& clock);

  // Asks the STM32 what it does and, unless it runs its bootloader, reboots it into it, waiting up to
  // 30 s from the first question.
  [[nodiscard]] std::expected<void, DfuError> ensure_bootloader(const StepFn& on_step);
  // Announces, streams and has the image checked.
  [[nodiscard]] std::expected<void, DfuError> write_image(std::span<const uint8_t> image,
                                                          const TransferFn& on_transfer);

  // Image bytes per write: the image-data link's, made even.
  [[nodiscard]] size_t chunk() const { return chunk_; }

  // Time allowed for the answer to STATUS and REBOOT.
  std::chrono::nanoseconds reply_wait = std::chrono::seconds(10);

 private:
  [[nodiscard]] std::expected<void, DfuError> send(std::span<const uint8_t> command);
  [[nodiscard]] std::expected<DfuReply, DfuError> ask(uint8_t command, std::string_view doing);
  [[nodiscard]] std::expected<DfuReply, DfuError> read_status();

  std::unique_ptr<GattLink> command_;
  std::unique_ptr<GattLink> data_;
  std::unique_ptr<GattLink> status_;
  base::Clock* clock_;
  size_t chunk_ = 0;
};

// Drops every notification already waiting on the status link (5 ms per attempt); a link error
// ends it quietly.
void drain_stale_notifications(GattLink& status);

// The next status notification, within `wait`; Timeout {doing, wait} when none comes.
[[nodiscard]] std::expected<DfuReply, DfuError> wait_for_dfu_status(GattLink& status, std::chrono::nanoseconds wait,
                                                                    std::string_view doing, base::Clock& clock);

}  // namespace dorn::ble::dfu
