/*
 * Turns the keyboard's diagnostic page answers into health records, and health records into report
 * text. diag_page unpacks one page answer, and join_pages rebuilds those pages as raw chunks so
 * that hid_proto::assemble_blob can put the record bytes back together. decode_stm32_record and
 * decode_left_record check the version and body length, then read fields at fixed little-endian
 * offsets. write_stm32_section and write_left_section add a titled block: either the decoded
 * fields as lines two spaces in, or a "no record" or "could not read" line.
 */
#include "dorn/update/report/health_records.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/overload.h"
#include "dorn/hid_proto/codec.h"
#include "dorn/update/report/report_text.h"

namespace dorn::update::report {
namespace {

// Little-endian fields of a record already checked to be long enough.
class Fields {
 public:
  // Fields only views the bytes, so they must outlive it. No index is bounds-checked; callers
  // first pass the record through readable. u16 joins low byte then high byte, so 0x34, 0x12 give
  // 0x1234; u32 joins the u16 at `at` (low half) with the u16 at `at + 2` (high half).
  explicit Fields(std::span<const uint8_t> b) : b_(b) {}
  uint8_t u8(size_t at) const { return b_[at]; }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(b_[at] | (b_[at + 1] << 8)); }
  uint32_t u32(size_t at) const { return u16(at) | (static_cast<uint32_t>(u16(at + 2)) << 16); }

 private:
  std::span<const uint8_t> b_;
};

// Shortest record each decoder accepts; the rescue length adds the two STM32 bytes at offsets 48
// and 49.
constexpr size_t kStm32Length = 48;
constexpr size_t kStm32RescueLength = 50;
constexpr size_t kLeftLength = 90;

// An empty record reports format 0 rather than indexing bytes[0].
std::string format_not_understood(std::span<const uint8_t> bytes) {
  return fmt::format("record format {} ({} bytes) not understood; update dorn", bytes.empty() ? 0 : bytes[0],
                     bytes.size());
}

// Version 1 with at least `length` bytes, of which `length` - 2 in the body.
bool readable(std::span<const uint8_t> bytes, size_t length) {
  // The size test comes first so that bytes[0] and bytes[1] are in range. For the STM32 record
  // this means 48 bytes or more, with a body length byte of at least 46. A longer body also
  // passes, and fields this code does not know are left unread.
  return bytes.size() >= length && bytes[0] == 1 && bytes[1] >= length - 2;
}

struct ResetReason {
  uint32_t mask;
  std::string_view name;
};
// Bit masks of the nRF RESETREAS register; the table order sets the order of the names in the
// text.
constexpr std::array<ResetReason, 14> kResetReasons{{
    {0x1, "reset pin"}, {0x2, "watchdog 0"}, {0x4, "watchdog 1"}, {0x8, "debugger soft reset"},
    {0x10, "debugger hard reset"}, {0x20, "debugger reset pin"}, {0x40, "software reset"}, {0x80, "CPU lockup"},
    {0x100, "wake from System OFF"}, {0x200, "LPCOMP wake"}, {0x400, "debug interface wake"},
    {0x800, "GRTC wake"}, {0x1000, "NFC wake"}, {0x2000, "tamper detector"}}};

// Zero reads as power-on or brownout. Otherwise each named bit that is set is listed, so 0x41
// gives "reset pin, software reset". Set bits not in the table add no name, so such a value yields
// an empty string; the caller prints the raw register beside it.
std::string reset_reason_text(uint32_t reg) {
  if (reg == 0) return "power-on or brownout";
  std::vector<std::string_view> names;
  for (const auto& r : kResetReasons)
    if (reg & r.mask) names.push_back(r.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }
const char* up_down(bool b) { return b ? "up" : "down"; }
const char* plugged(bool b) { return b ? "plugged" : "unplugged"; }
// Bit n of the byte, counting from 0 at the least significant bit.
bool bit(uint8_t byte, int n) { return (byte >> n) & 1; }

std::string idle_step_text(uint8_t step) {
  return step == 0 ? std::string("0 (active)") : fmt::format("{} (asleep or staged)", step);
}

// 0xFFFFFFFF is the "never" marker that both records use for ms-since fields.
std::string ago(uint32_t ms) {
  return ms == 0xFFFFFFFF ? std::string("never") : format_duration_ms(ms) + " ago";
}

// Only a count of exactly 1 drops the "s": "1 probe", "0 probes", "2 probes".
std::string plural(uint8_t n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

// 1.25 ms units: "7.5 ms", "11.25 ms", "10 ms".
std::string interval_text(uint16_t units) {
  // Times 125 gives hundredths of a ms; 65535 units still fit in 32 bits. For example, 6 units
  // give 750, which is 7 and 50, printed "7.5 ms". 9 units give 1125, printed "11.25 ms". 8 units
  // give 1000, printed "10 ms".
  const uint32_t hundredths = units * 125u;
  const uint32_t whole = hundredths / 100, frac = hundredths % 100;
  if (frac == 0) return fmt::format("{} ms", whole);
  if (frac % 10 == 0) return fmt::format("{}.{} ms", whole, frac / 10);
  return fmt::format("{}.{:02} ms", whole, frac);
}

// Every record line is indented two spaces and ends with a line feed.
void line(std::string& out, std::string_view text) { out += fmt::format("  {}\n", text); }

// Lines come out in a fixed order that is not bit order; status bit 6 follows bit 1. Reset flags
// are named through hid_proto's kResetCauseFlags, and if none of them is named the text says "none
// recorded".
void write_stm32_lines(std::string& out, const Stm32Record& r) {
  const auto reset = hid_proto::set_flag_names(r.reset_flags, hid_proto::kResetCauseFlags);
  const uint8_t s = r.status;
  std::string transport;
  switch (r.transport) {
    case 0: transport = "pending"; break;
    case 1: transport = "Bluetooth"; break;
    case 2: transport = "USB"; break;
    default: transport = fmt::format("unknown ({})", r.transport);
  }
  std::string right;
  switch (r.right_half) {
    case 0: right = "absent"; break;
    case 1: right = "OK"; break;
    case 2: right = "version mismatch"; break;
    // 0xFF marks a right half with no fresh report, not an unknown code.
    case 0xFF: right = "unknown (no fresh report)"; break;
    default: right = fmt::format("unknown ({})", r.right_half);
  }
  const auto& u = r.uart_errors;
  line(out, fmt::format("boot count: {}", r.boot_count));
  // Seconds are widened to 64 bits before being multiplied by 1000, so the product cannot
  // overflow.
  line(out, fmt::format("uptime: {}", format_duration_ms(uint64_t{r.uptime_s} * 1000)));
  line(out, fmt::format("reset reason: {} (RCC_CSR flags {:#04x})",
                        reset.empty() ? std::string("none recorded") : fmt::format("{}", fmt::join(reset, ", ")),
                        r.reset_flags));
  line(out, fmt::format("link to left nRF: {}", up_down(bit(s, 0))));
  line(out, fmt::format("USB power, as the left nRF reports: {}", yes_no(bit(s, 1))));
  line(out, fmt::format("USB power report received this boot: {}", yes_no(bit(s, 6))));
  line(out, fmt::format("USB host enumerated: {}", yes_no(bit(s, 2))));
  line(out, fmt::format("Bluetooth host, as the left nRF reports: {}", yes_no(bit(s, 3))));
  line(out, fmt::format("TRRS cable: {}", plugged(bit(s, 4))));
  line(out, fmt::format("right LED driver: {}", up_down(bit(s, 5))));
  line(out, fmt::format("transport: {}", transport));
  line(out, fmt::format("idle step: {}", idle_step_text(r.idle_step)));
  line(out, fmt::format("right half: {}", right));
  line(out, fmt::format("power gate: {}", power_gate_text(r.power_gate)));
  line(out, fmt::format("left nRF boots seen (LINK_UP frames): {}", r.nrf_boots));
  line(out, fmt::format("main-loop passes with UART errors: overrun {}, framing {}, noise {}, parity {}, RX queue full {}",
                        u[0], u[1], u[2], u[3], u[4]));
  line(out, fmt::format("frames dropped: {} ({} bad CRC)", r.frames_dropped, r.frames_bad_crc));
  line(out, fmt::format("frames cut short (bytes lost): {}", r.frames_cut));
  line(out, fmt::format("frames received: {}, sent: {}", r.frames_received, r.frames_sent));
  line(out, fmt::format("last frame from left nRF: {}", ago(r.last_frame_ms)));
  line(out, fmt::format("longest gap between left nRF frames: {}", format_duration_ms(r.longest_gap_ms)));
  // Present only when the record's body reached bytes 48 and 49.
  if (r.rescue) {
    line(out, fmt::format("left radio rescue: {}, {}", plural(r.rescue->probes, "probe"),
                          plural(r.rescue->restarts, "restart")));
  }
}

void write_left_lines(std::string& out, const LeftRecord& r) {
  // The stale note goes first, above the fields. An age of 0xFFFF is handled here because ago only
  // knows the 32-bit never marker.
  if (r.stale) {
    out += fmt::format("  left nRF did not answer; this is data from {}\n",
                       r.stale_age_ms == 0xFFFF ? std::string("65 s or more ago") : ago(r.stale_age_ms));
  }
  const uint8_t s = r.status;
  std::string esb;
  switch (r.esb_link) {
    case 0: esb = "absent"; break;
    case 1: esb = "OK"; break;
    case 2: esb = "mismatch"; break;
    default: esb = fmt::format("unknown ({})", r.esb_link);
  }
  std::vector<std::string> longest, now;
  // Both lists follow kLeftTasks order. A task joins the stalled-now list only when its now_ms is
  // non-zero, so with no stalls the line reads "none".
  for (size_t i = 0; i < kLeftTasks.size(); ++i) {
    longest.push_back(fmt::format("{} {}", kLeftTasks[i], format_duration_ms(r.stalls[i].longest_ms)));
    if (r.stalls[i].now_ms != 0) now.push_back(fmt::format("{} {}", kLeftTasks[i], format_duration_ms(r.stalls[i].now_ms)));
  }
  line(out, fmt::format("boot count since power-on: {}", r.boot_count));
  line(out, fmt::format("uptime: {}", format_duration_ms(uint64_t{r.uptime_s} * 1000)));
  line(out, fmt::format("reset reason: {} (RESETREAS {:#010x})", reset_reason_text(r.reset_reason), r.reset_reason));
  line(out, fmt::format("link to STM32: {}", up_down(bit(s, 0))));
  line(out, fmt::format("STM32 reports: {}", bit(s, 1) ? "asleep" : "awake"));
  line(out, fmt::format("STM32 reports a USB host: {}", yes_no(bit(s, 2))));
  line(out, fmt::format("STM32 reports TRRS cable: {}", plugged(bit(s, 3))));
  line(out, fmt::format("STM32 idle step: {}", idle_step_text(r.idle_step)));
  line(out, fmt::format("USB power (VBUS): {}", yes_no(bit(s, 6))));
  line(out, fmt::format("UART receiver: {}", bit(s, 5) ? "OFF (re-enable failed)" : "on"));
  line(out, fmt::format("Bluetooth host connected: {}", yes_no(bit(s, 4))));
  // Slot 0xFF means no Bluetooth slot.
  line(out, fmt::format("Bluetooth slot: {}", r.ble_slot == 0xFF ? std::string("none") : fmt::format("{}", r.ble_slot)));
  // An interval of 0 means no host. The timeout counts in 10 ms units, so 400 becomes 4000 ms
  // before formatting.
  line(out, fmt::format("Bluetooth connection: {}",
                        r.ble_interval == 0
                            ? std::string("no host")
                            : fmt::format("interval {}, latency {}, timeout {}", interval_text(r.ble_interval),
                                          r.ble_latency, format_duration_ms(uint64_t{r.ble_timeout} * 10))));
  line(out, fmt::format("right half radio link (ESB): {}", esb));
  line(out, fmt::format("UART frames: {}, bad: {}", r.uart_frames, r.uart_frames_bad));
  line(out, fmt::format("UART RX errors: {} (overruns {}, line errors {}), ring drops: {}, RX restarts: {}",
                        r.uart_rx_errors, r.uart_overruns, r.uart_line_errors, r.uart_ring_drops, r.uart_rx_restarts));
  line(out, fmt::format("keyboard reports: {}, dropped: {}", r.kb_reports, r.kb_reports_dropped));
  line(out, fmt::format("failed Bluetooth key reports: {}", r.ble_key_fails));
  line(out, fmt::format("failed battery notifications: {}", r.battery_notify_fails));
  line(out, fmt::format("right half radio: {} hops, {} timeouts", r.esb_hops, r.esb_timeouts));
  line(out, fmt::format("longest HID send: {}", format_duration_ms(r.longest_hid_send_ms)));
  line(out, fmt::format("last byte from STM32: {}", ago(r.last_stm32_byte_ms)));
  line(out, fmt::format("last packet from right half: {}", ago(r.last_right_packet_ms)));
  line(out, fmt::format("thread stalls (longest this boot): {}", fmt::join(longest, ", ")));
  line(out, fmt::format("stalled now: {}", now.empty() ? std::string("none") : fmt::format("{}", fmt::join(now, ", "))));
  line(out, "(counts above are 16-bit and wrap at 65536)");
}

// The blank line and title are always written. The visit then picks the record's lines, "no
// record" or the read error. The lines function is called only for a decoded record.
template <class Record>
void write_section(std::string& out, std::string_view title, const std::variant<Record, RecordAbsent, ReadFailed>& read,
                   void (*lines)(std::string&, const Record&)) {
  out += fmt::format("\n{}\n", title);
  std::visit(base::Overload{
                 [&](const Record& r) { lines(out, r); },
                 [&](const RecordAbsent&) { out += "  no record\n"; },
                 [&](const ReadFailed& f) { out += fmt::format("  could not read: {}\n", f.error); },
             },
             read);
}

}  // namespace

// Indices are the page answer's byte positions shifted down by one. Status is at 0, the LE age at
// 1 and 2, and the 24 data bytes at 3 to 26. Format, record id, page index and record length
// follow at 27 to 30.
DiagPage diag_page(const hid_proto::FixedReport& report) {
  // The decoder keeps the payload: message byte k is bytes[k - 1].
  const auto& b = report.bytes;
  DiagPage p;
  p.status = b[0];
  p.age_ms = static_cast<uint16_t>(b[1] | (b[2] << 8));
  std::copy_n(b.begin() + 3, kPageData, p.data.begin());
  p.format = b[27];
  p.record = b[28];
  p.page = b[29];
  p.total = b[30];
  return p;
}

// Ceiling division with a floor of one. A total of 48 gives 2 pages, 50 gives 3, and 0 gives 1.
// Since the total is one byte, the most is 11 pages.
size_t page_count(uint8_t total) { return std::max<size_t>(1, (total + kPageData - 1) / kPageData); }

// Each page is put back into message layout: type byte at 0, status at 1, age at 2 and 3, data at
// 4 to 27, and format, record, page and total at 28 to 31. hid_proto::assemble_blob then decides
// whether the chunks form a record, and its result is returned unchanged.
std::optional<std::vector<uint8_t>> join_pages(std::span<const DiagPage> pages) {
  std::vector<hid_proto::Chunk> chunks;
  chunks.reserve(pages.size());
  for (const auto& p : pages) {
    hid_proto::Chunk c{};
    c[0] = hid_proto::type_byte(hid_proto::MessageType::FixedReport);
    c[1] = p.status;
    c[2] = static_cast<uint8_t>(p.age_ms & 0xFF);
    c[3] = static_cast<uint8_t>(p.age_ms >> 8);
    std::copy(p.data.begin(), p.data.end(), c.begin() + 4);
    c[28] = p.format;
    c[29] = p.record;
    c[30] = p.page;
    c[31] = p.total;
    chunks.push_back(c);
  }
  return hid_proto::assemble_blob(chunks);
}

// Offsets follow the STM32 table in the header; a record that fails the version or length check
// returns the not-understood sentence instead.
std::variant<Stm32Record, std::string> decode_stm32_record(std::span<const uint8_t> bytes) {
  if (!readable(bytes, kStm32Length)) return format_not_understood(bytes);
  const Fields f(bytes);
  Stm32Record r;
  r.boot_count = f.u16(2);
  r.uptime_s = f.u32(4);
  r.reset_flags = f.u8(8);
  r.status = f.u8(9);
  r.transport = f.u8(10);
  r.idle_step = f.u8(11);
  r.right_half = f.u8(12);
  r.power_gate = f.u8(13);
  r.nrf_boots = f.u16(14);
  // The five UART error counters sit at 16, 18, 20, 22 and 24.
  for (size_t i = 0; i < r.uart_errors.size(); ++i) r.uart_errors[i] = f.u16(16 + 2 * i);
  r.frames_dropped = f.u16(26);
  r.frames_bad_crc = f.u16(28);
  r.frames_cut = f.u16(30);
  r.frames_received = f.u32(32);
  r.frames_sent = f.u32(36);
  r.last_frame_ms = f.u32(40);
  r.longest_gap_ms = f.u32(44);
  // A second readable check asks that the body also holds the two rescue bytes; otherwise rescue
  // stays empty and no rescue line is written.
  if (readable(bytes, kStm32RescueLength)) r.rescue = Stm32Record::Rescue{f.u8(48), f.u8(49)};
  return r;
}

std::variant<LeftRecord, std::string> decode_left_record(std::span<const uint8_t> bytes) {
  if (!readable(bytes, kLeftLength)) return format_not_understood(bytes);
  const Fields f(bytes);
  LeftRecord r;
  r.boot_count = f.u16(2);
  r.uptime_s = f.u32(4);
  r.reset_reason = f.u32(8);
  r.status = f.u8(12);
  r.ble_slot = f.u8(13);
  r.esb_link = f.u8(14);
  r.idle_step = f.u8(15);
  r.ble_interval = f.u16(16);
  r.ble_latency = f.u16(18);
  r.ble_timeout = f.u16(20);
  // The pointer order must match the wire order. These are 14 u16 values from offset 22, the last
  // one (longest HID send) at 48 and 49. Reordering the list would shift every counter.
  uint16_t* counters[] = {&r.uart_frames, &r.uart_frames_bad, &r.uart_rx_errors, &r.uart_overruns,
                          &r.uart_line_errors, &r.uart_ring_drops, &r.uart_rx_restarts, &r.kb_reports,
                          &r.kb_reports_dropped, &r.ble_key_fails, &r.battery_notify_fails, &r.esb_hops,
                          &r.esb_timeouts, &r.longest_hid_send_ms};
  for (size_t i = 0; i < std::size(counters); ++i) *counters[i] = f.u16(22 + 2 * i);
  r.last_stm32_byte_ms = f.u32(50);
  r.last_right_packet_ms = f.u32(54);
  // Each task takes 8 bytes from offset 58, stalled-now first and then longest; the fourth task
  // ends at byte 90, the minimum length. stale and stale_age_ms keep their defaults here.
  for (size_t i = 0; i < r.stalls.size(); ++i) r.stalls[i] = TaskStall{f.u32(58 + 8 * i), f.u32(62 + 8 * i)};
  return r;
}

// Fixes the section template to the STM32 record and its line writer.
void write_stm32_section(std::string& out, std::string_view title, const Stm32Read& read) {
  write_section<Stm32Record>(out, title, read, write_stm32_lines);
}

// Fixes the section template to the left nRF record and its line writer.
void write_left_section(std::string& out, std::string_view title, const LeftRead& read) {
  write_section<LeftRecord>(out, title, read, write_left_lines);
}

}  // namespace dorn::update::report
