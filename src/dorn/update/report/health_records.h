#pragma once
// The keyboard's health records: one per boot (this one and the previous one) for the keyboard MCU
// (an STM32) and for the left half's radio MCU (an nRF), read in 24-byte pages with message 17.
//
// A page answer (message 17, type byte first): byte 1 status (0 page follows, 1 no such record or it
// went away, 2 page index out of range), bytes 2-3 the data's age in ms (u16 LE; 0xFFFF unknown or
// 65 s and more), 4-27 the page's data, 28 the page format (1; 0 from firmware without
// diagnostics), 29 record id, 30 page index, 31 the record's length in bytes. A record of n bytes
// has ceil(n / 24) pages, and at least one.
//
// Both records are little-endian and begin with a format version (1) and the body length (the bytes
// after these two). Newer firmware appends fields; a field is read only when the body holds it.
//
// Record 0/1, STM32 (at least 48 bytes):
//   2 u16 boot count          4 u32 uptime (s)        8 u8 RCC_CSR reset flags (top byte)
//   9 u8 status bits (0 link to the left nRF, 1 USB power as the nRF reports, 2 USB host enumerated,
//        3 Bluetooth host as the nRF reports, 4 TRRS cable, 5 right LED driver, 6 USB power report seen)
//  10 u8 transport (0 pending, 1 Bluetooth, 2 USB)    11 u8 idle step (0 active)
//  12 u8 right half (0 absent, 1 OK, 2 version mismatch, 0xFF no fresh report)
//  13 u8 power gate          14 u16 left nRF boots seen
//  16 5 × u16 main-loop passes with UART errors: overrun, framing, noise, parity, RX queue full
//  26 u16 frames dropped     28 u16 of which bad CRC  30 u16 frames cut short
//  32 u32 frames received    36 u32 frames sent       40 u32 ms since the last frame (0xFFFFFFFF never)
//  44 u32 longest gap (ms)   48 u8 radio rescue probes 49 u8 radio rescue restarts (body of 48 and more)
//
// Record 2/3, left nRF (at least 90 bytes):
//   2 u16 boot count since power-on   4 u32 uptime (s)   8 u32 RESETREAS
//  12 u8 status bits (0 link to the STM32, 1 STM32 asleep, 2 STM32 has a USB host, 3 STM32 sees the
//        TRRS cable, 4 Bluetooth host connected, 5 UART receiver off, 6 VBUS present)
//  13 u8 Bluetooth slot (0xFF none)   14 u8 right half radio link (0 absent, 1 OK, 2 mismatch)
//  15 u8 STM32 idle step              16 u16 connection interval (1.25 ms)   18 u16 slave latency
//  20 u16 supervision timeout (10 ms) 22.. u16 counters (see LeftRecord)
//  50 u32 ms since the last STM32 byte   54 u32 ms since the last right-half packet (0xFFFFFFFF never)
//  58 4 × (u32 stalled now, u32 longest stall) for the main loop, HID queue, system workqueue, UART RX
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dorn/hid_proto/message.h"

namespace dorn::update::report {

inline constexpr size_t kPageData = 24;

struct DiagPage {
  uint8_t status = 0;
  uint16_t age_ms = 0;
  std::array<uint8_t, kPageData> data{};
  uint8_t format = 0;
  uint8_t record = 0;
  uint8_t page = 0;
  uint8_t total = 0;
  bool operator==(const DiagPage&) const = default;
};

// The fields of a page answer (the message's payload bytes as the decoder keeps them).
[[nodiscard]] DiagPage diag_page(const hid_proto::FixedReport& report);
// Pages a record of `total` bytes comes in.
[[nodiscard]] size_t page_count(uint8_t total);
// The record the pages make, in order from page 0; none when they do not fit together.
[[nodiscard]] std::optional<std::vector<uint8_t>> join_pages(std::span<const DiagPage> pages);

struct Stm32Record {
  uint16_t boot_count = 0;
  uint32_t uptime_s = 0;
  uint8_t reset_flags = 0;
  uint8_t status = 0;
  uint8_t transport = 0;
  uint8_t idle_step = 0;
  uint8_t right_half = 0;
  uint8_t power_gate = 0;
  uint16_t nrf_boots = 0;
  std::array<uint16_t, 5> uart_errors{};  // overrun, framing, noise, parity, RX queue full
  uint16_t frames_dropped = 0;
  uint16_t frames_bad_crc = 0;
  uint16_t frames_cut = 0;
  uint32_t frames_received = 0;
  uint32_t frames_sent = 0;
  uint32_t last_frame_ms = 0;
  uint32_t longest_gap_ms = 0;
  struct Rescue {
    uint8_t probes = 0;
    uint8_t restarts = 0;
    bool operator==(const Rescue&) const = default;
  };
  std::optional<Rescue> rescue;
  bool operator==(const Stm32Record&) const = default;
};

struct TaskStall {
  uint32_t now_ms = 0;
  uint32_t longest_ms = 0;
  bool operator==(const TaskStall&) const = default;
};
inline constexpr std::array<std::string_view, 4> kLeftTasks{"main loop", "HID queue", "system workqueue", "UART RX"};

struct LeftRecord {
  uint16_t boot_count = 0;
  uint32_t uptime_s = 0;
  uint32_t reset_reason = 0;  // RESETREAS
  uint8_t status = 0;
  uint8_t ble_slot = 0;
  uint8_t esb_link = 0;
  uint8_t idle_step = 0;
  uint16_t ble_interval = 0;  // units of 1.25 ms
  uint16_t ble_latency = 0;
  uint16_t ble_timeout = 0;  // units of 10 ms
  uint16_t uart_frames = 0;
  uint16_t uart_frames_bad = 0;
  uint16_t uart_rx_errors = 0;
  uint16_t uart_overruns = 0;
  uint16_t uart_line_errors = 0;
  uint16_t uart_ring_drops = 0;
  uint16_t uart_rx_restarts = 0;
  uint16_t kb_reports = 0;
  uint16_t kb_reports_dropped = 0;
  uint16_t ble_key_fails = 0;
  uint16_t battery_notify_fails = 0;
  uint16_t esb_hops = 0;
  uint16_t esb_timeouts = 0;
  uint16_t longest_hid_send_ms = 0;
  uint32_t last_stm32_byte_ms = 0;
  uint32_t last_right_packet_ms = 0;
  std::array<TaskStall, 4> stalls{};  // kLeftTasks order
  // The keyboard served a page older than the read explains: the left nRF did not answer and the
  // STM32 gave its copy.
  bool stale = false;
  uint16_t stale_age_ms = 0;
  bool operator==(const LeftRecord&) const = default;
};

// A decoded record, or the sentence for a format this program does not read.
[[nodiscard]] std::variant<Stm32Record, std::string> decode_stm32_record(std::span<const uint8_t> bytes);
[[nodiscard]] std::variant<LeftRecord, std::string> decode_left_record(std::span<const uint8_t> bytes);

struct RecordAbsent {
  bool operator==(const RecordAbsent&) const = default;
};
struct ReadFailed {
  std::string error;
  bool operator==(const ReadFailed&) const = default;
};
using Stm32Read = std::variant<Stm32Record, RecordAbsent, ReadFailed>;
using LeftRead = std::variant<LeftRecord, RecordAbsent, ReadFailed>;

// Appends an empty line, the title and the record's lines (two spaces in), or its "no record" or
// "could not read" line.
void write_stm32_section(std::string& out, std::string_view title, const Stm32Read& read);
void write_left_section(std::string& out, std::string_view title, const LeftRead& read);

}  // namespace dorn::update::report
