/*
 * Decodes the firmware-update status characteristic into a DfuReply and gives each decoded code a
 * user text and a debug name. A status or fault code is first mapped by its position to the
 * matching enum value. That enum value then indexes one of two tables that pair a debug name with
 * a user text, so each table's order must stay the same as its enum's order. Codes past the end of
 * a table become Unknown, and they keep the raw byte for printing.
 */
#include "dorn/ble/dfu/reply.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"

namespace dorn::ble::dfu {
namespace {

struct Known {
  std::string_view name;
  std::string_view text;
};

// Indexed by DfuStatus::Kind, so entry 4 is the text for NotReady; adding a status means adding a
// row here in enum order.
constexpr std::array<Known, 5> kStatuses{{
    {"Idle", "idle"},
    {"Ready", "ready"},
    {"Done", "done"},
    {"Error", "error"},
    {"NotReady", "the STM32 is not in its bootloader"},
}};

constexpr std::array<Known, 7> kFaults{{
    {"None", "no fault"},
    {"Erase", "the STM32's flash could not be erased"},
    {"Write", "the write stopped part-way; the old firmware is erased"},
    {"Locked", "another update is in progress"},
    {"BadLength", "the image is empty or too large"},
    {"Verify", "the image failed its CRC check"},
    {"Enter", "the STM32 did not reach its bootloader"},
}};

}  // namespace

DfuStatus DfuStatus::from_code(uint8_t code) {
  // For example, code 1 becomes Ready with raw 1, and code 9 becomes Unknown with raw 9 because it
  // is not below the table's 5 entries.
  if (code < kStatuses.size()) return {static_cast<Kind>(code), code};
  return {Kind::Unknown, code};
}

std::string DfuStatus::text() const {
  if (kind == Kind::Unknown) return fmt::format("a state this dorn does not know ({})", raw);
  return std::string(kStatuses[static_cast<size_t>(kind)].text);
}

std::string DfuStatus::debug() const {
  if (kind == Kind::Unknown) return fmt::format("Unknown({})", raw);
  return std::string(kStatuses[static_cast<size_t>(kind)].name);
}

DfuFault DfuFault::from_code(uint8_t code) {
  if (code < kFaults.size()) return {static_cast<Kind>(code), code};
  return {Kind::Unknown, code};
}

std::string DfuFault::text() const {
  if (kind == Kind::Unknown) return fmt::format("an unrecognised fault ({})", raw);
  return std::string(kFaults[static_cast<size_t>(kind)].text);
}

std::string DfuFault::debug() const {
  if (kind == Kind::Unknown) return fmt::format("Unknown({})", raw);
  return std::string(kFaults[static_cast<size_t>(kind)].name);
}

std::string DfuReply::debug() const {
  return fmt::format("DfuReply {{ status: {}, fault: {}, detail: {} }}", status.debug(), fault.debug(),
                     base::debug(detail));
}

std::optional<DfuReply> parse_dfu_reply(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  DfuReply reply;
  reply.status = DfuStatus::from_code(bytes[0]);
  // With a single byte, the fault keeps its default of None with raw 0 and the detail stays empty.
  if (bytes.size() >= 2) reply.fault = DfuFault::from_code(bytes[1]);
  if (bytes.size() >= 6)
    reply.detail = static_cast<uint32_t>(bytes[2]) | static_cast<uint32_t>(bytes[3]) << 8 |
                   static_cast<uint32_t>(bytes[4]) << 16 | static_cast<uint32_t>(bytes[5]) << 24;
  return reply;
}

}  // namespace dorn::ble::dfu
