/*
 * Writes a plain DFU image to the wireless keyboard's STM32 over Bluetooth and turns the DFU
 * client's steps into log lines and flash-run events. update_stm32_over_bluetooth checks the size,
 * connects, and hands the open client to update_stm32_through, which can also be called with a
 * client that is already open. That function brings the STM32 into its bootloader, then writes the
 * image, passing each transfer callback through stm32_transfer_phase into report_progress. Each
 * failure comes back as a context sentence over the client's error value, which find_error can
 * still reach.
 */
#include "dorn/update/ble_stm32.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "dorn/ble/dfu/dfu_client.h"
#include "dorn/core/device_table.h"

namespace dorn::update {
namespace {

constexpr std::string_view kLog = "dorn_update::ble";

// The limit checked before connecting must equal the one the DFU client enforces; if the two
// constants ever differ, the build stops here.
static_assert(kStm32ImageLimit == ble::dfu::kDfuImageLimit);

uint8_t stm32_transfer_phase(ble::dfu::DfuTransfer::Phase phase) {
  using Phase = ble::dfu::DfuTransfer::Phase;
  switch (phase) {
    case Phase::Erasing: return kTransferErasing;
    case Phase::Writing: return kTransferWriting;
    case Phase::Resetting: return kTransferResetting;
    case Phase::Complete: return kTransferComplete;
  }
  // Reached only for a value outside the four enumerators, which is then reported as complete.
  return kTransferComplete;
}

}  // namespace

bool is_wireless_stm32_image(const core::FirmwareImage& image) {
  const auto* dfu = image.get<core::FirmwareImage::DfuBinary>();
  // Only a DfuBinary image qualifies, and one table row with the same product id and the
  // WirelessPellion model is enough.
  return dfu && std::ranges::any_of(core::supported_devices(), [&](const core::SupportedDevice& row) {
           return row.pid == dfu->image.pid && row.cls.model == static_cast<uint8_t>(core::KeyboardModel::WirelessPellion);
         });
}

void log_stm32_reboot_step(const ble::dfu::BootloaderStep& step) {
  using Kind = ble::dfu::BootloaderStep::Kind;
  switch (step.kind) {
    case Kind::AlreadyInBootloader:
      base::debug(kLog, "the STM32 is already in its bootloader");
      break;
    case Kind::Rebooting:
      base::debug(kLog, "rebooting the STM32 into its bootloader");
      break;
    case Kind::StillWaiting:
      base::debug(kLog, "not there yet after {} s", step.seconds);
      break;
    case Kind::Arrived:
      base::debug(kLog, "in the bootloader after {} s", step.seconds);
      break;
  }
}

std::expected<void, ErrorChain> update_stm32_over_bluetooth(std::span<const uint8_t> image,
                                                           const std::optional<std::string>& query,
                                                           ProgressReporter& reporter, base::Clock& clock) {
  // Rejected before any connection is made, so an oversized image never opens a link.
  if (image.size() > kStm32ImageLimit)
    return std::unexpected(error_from_message(
        fmt::format("The image is too large ({} bytes, maximum {}).", image.size(), kStm32ImageLimit)));
  base::debug(kLog, "image {} bytes, crc-32 {:08x}", image.size(), ble::dfu::dfu_crc32(image));

  reporter.report(update_event::Step{StepKind::Connecting});
  reporter.announce(WaitKind::ConnectingLeft);
  auto client = ble::dfu::DfuClient::connect(query, clock);
  // The wait ends before the result is checked, so the announced wait is closed on failure too.
  reporter.end_wait();
  if (!client)
    return std::unexpected(context_over_value(std::move(client.error()), "Could not reach the keyboard over Bluetooth"));
  base::debug(kLog, "connected, {} bytes of image per write", client->chunk());
  return update_stm32_through(*client, image, reporter, clock);
}

std::expected<void, ErrorChain> update_stm32_through(ble::dfu::DfuClient& client, std::span<const uint8_t> image,
                                                     ProgressReporter& reporter, base::Clock& clock) {
  reporter.announce(WaitKind::Bootloader);
  auto there = client.ensure_bootloader(log_stm32_reboot_step);
  reporter.end_wait();
  if (!there)
    return std::unexpected(context_over_value(std::move(there.error()), "The STM32 is not in its bootloader"));

  reporter.report(update_event::Step{StepKind::Writing, Half::Left});
  reporter.report(update_event::ChipStarted{kChipStm32});
  const auto started = clock.now();
  // Each transfer callback becomes a progress report for the STM32 chip: its phase mapped to the
  // run's constant, with the client's done and total counts.
  auto written = client.write_image(image, [&](const ble::dfu::DfuTransfer& t) {
    report_progress(reporter.cell(), kChipStm32, {stm32_transfer_phase(t.phase), t.done, t.total});
  });
  if (!written) {
    // Follows the ChipStarted reported above, so a failed write never leaves the chip started
    // without an outcome; on success the elapsed time is only logged.
    reporter.report(update_event::ChipFailed{kChipStm32});
    return std::unexpected(context_over_value(std::move(written.error()), "The flash failed"));
  }
  const std::chrono::duration<double> took = clock.now() - started;
  base::debug(kLog, "wrote {} bytes in {:.1f} s", image.size(), took.count());
  return {};
}

}  // namespace dorn::update
