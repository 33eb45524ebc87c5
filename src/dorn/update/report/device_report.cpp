/*
 * Builds the device report. The radio probe's answers become BoardProbe fields, and device_lines
 * formats them into a summary line plus indented detail lines. The diagnostic records of this boot
 * and the previous one become a text of raw sections, followed by a list of unusual findings.
 * read_device_report runs these steps in order on one HID link: the probe, then the diagnostics,
 * then device records 0 and 1. A failure in any step leaves only its own part empty or replaced by
 * a message.
 */
#include "dorn/update/report/device_report.h"

#include <algorithm>
#include <iterator>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/log.h"

namespace dorn::update::report {
namespace {

namespace hp = hid_proto;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "dorn_update::report::diag";

// Pads the label to 8 columns, so "usb" is followed by five spaces before " · "; "features" and
// longer labels such as "bluetooth" get no padding.
std::string labelled(std::string_view label, std::string_view value) { return fmt::format("{:<8} · {}", label, value); }

// Width of a cell in Unicode scalar values (the texts are UTF-8).
size_t width(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the two-byte "·" counts
  // as 1 and the columns of battery_table line up.
  size_t n = 0;
  for (const char c : text)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Only radio_link values 0, 1 and 2 have texts. Cable 0 gives "cable unplugged" with any radio
// text; cable 2 gives only the radio text, or no line at all; any other cable value gives "cable
// plugged" with no radio part. Example: cable 0 and radio_link 2 give "cable unplugged, radio key
// mismatch".
std::optional<std::string> halves_text(uint8_t cable, uint8_t radio_link) {
  std::optional<std::string_view> radio;
  if (radio_link == 0) radio = "radio linked";
  else if (radio_link == 1) radio = "radio not linked";
  else if (radio_link == 2) radio = "radio key mismatch";
  if (cable == 0) return radio ? fmt::format("cable unplugged, {}", *radio) : std::string("cable unplugged");
  if (cable == 2) return radio ? std::optional<std::string>(*radio) : std::nullopt;
  return "cable plugged";
}

std::string features_text(const std::array<PointingFeature, 2>& pointing) {
  const PointingFeature& ball = pointing[0];
  // A trackball support value of 2 makes both features unknown without looking further.
  if (ball.supported == 2) return "Trackball (unknown), Trackpad (unknown)";
  // Left and right are trusted only when the trackball's own left and right are not 2, and the
  // trackpad is judged by these same trackball flags.
  const bool left_known = ball.left != 2, right_known = ball.right != 2;
  // The checks run in order and the first match wins. A trackball with supported 1, left 1 and
  // right 0 gives "connected, left"; with left and right both 0 but attached 1, it gives
  // "connected".
  const auto state = [&](const PointingFeature& d, bool trackpad) -> std::string_view {
    if (d.supported != 1) return "not supported";
    if (d.left == 1 && d.right == 1 && left_known && right_known) return "connected, left and right";
    if (d.left == 1 && left_known) return "connected, left";
    if (d.right == 1 && right_known) return "connected, right";
    // A trackpad's attached flag counts only while the trackball's attached value is not 2.
    if (d.attached == 1 && (!trackpad || ball.attached != 2)) return "connected";
    if (left_known && right_known) return "disconnected";
    // With left or right unknown, the trackball's attached value, then either device's attached
    // flag, decides between "unknown" and "disconnected".
    if (ball.attached == 2) return "unknown";
    if (ball.attached == 1 || pointing[1].attached == 1) return "disconnected";
    return "unknown";
  };
  return fmt::format("Trackball ({}), Trackpad ({})", state(ball, false), state(pointing[1], true));
}

std::string slot_text(const HostSlotInfo& slot) {
  // Indexes are 0-based and labels 1-based, so index 0 prints as "slot 1". A slot without a name
  // prints as unknown whatever its flags.
  const int number = slot.index + 1;
  if (!slot.name) return fmt::format("slot {}: unknown", number);
  std::string_view state = "free";
  if (slot.paired && slot.connected) state = "paired, connected";
  else if (slot.paired) state = "paired";
  else if (slot.connected) state = "connected";
  return fmt::format("slot {}: {}  {}", number, *slot.name, state);
}

// Any one of these charger flag bits counts as charging when the battery table's header is chosen.
constexpr uint8_t kChargingStates =
    kChargeComplete | kTrickleCharging | kConstantCurrent | kConstantVoltage | kRecharging | kPausedHot;

std::vector<std::string> battery_table(const BoardProbe& probe) {
  // probe.battery must be set; device_lines calls this function only when it is.
  const auto& battery = *probe.battery;
  bool full_in = false;
  // The seventh header is shared by both rows. It reads "full in" when either half has a valid
  // VBUS or any charging-state flag, otherwise "empty in", and battery_cells receives the same
  // choice.
  for (size_t h = 0; h < 2; ++h) {
    if (probe.chargers[h] && probe.chargers[h]->vbus_valid) full_in = true;
    if (battery[h].charger_flags.value_or(0) & kChargingStates) full_in = true;
  }
  using Row = std::array<std::string, 9>;
  std::array<Row, 3> rows{Row{"", "cell", "current", "temp", "VBUS", "VSYS", full_in ? "full in" : "empty in",
                              "charger", "fault"}};
  for (size_t h = 0; h < 2; ++h) {
    const BatteryCells cells = battery_cells(battery[h], probe.chargers[h], full_in);
    rows[h + 1][0] = h == 0 ? "left" : "right";
    std::ranges::copy(cells, rows[h + 1].begin() + 1);
  }
  // Each column is as wide as its widest cell, counted with width; every cell except the last is
  // padded to that width plus two spaces. Example: the first column holds "", "left" and "right",
  // so it is 5 wide and "left" is followed by 3 spaces.
  std::array<size_t, 9> widths{};
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] + 2 - width(row[c]), ' ');
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::optional<std::string_view> speed_word(std::optional<uint16_t> current) {
  // No current, or 0 mA, gives no speed word. 1200 mA reads "slow"; 1500 mA and above read "fast".
  if (!current || *current == 0) return std::nullopt;
  return *current < 1500 ? "slow" : "fast";
}

std::string battery_part(const BoardProbe& probe) {
  const auto speed = speed_word(probe.charge_current_ma);
  std::array<std::string, 2> halves;
  for (size_t h = 0; h < 2; ++h) {
    std::optional<uint8_t> charger_state;
    // The flag-based summary is used only when charge telemetry came and that half's charger_flags
    // is present; otherwise the basic summary is used.
    if (probe.battery) charger_state = (*probe.battery)[h].charger_flags;
    const std::string summary = charger_state ? half_summary(probe.halves[h], *charger_state, speed)
                                              : half_summary_basic(probe.halves[h], speed);
    halves[h] = fmt::format("{} {}", h == 0 ? "left" : "right", summary);
  }
  const std::string both = fmt::format("{} · {}", halves[0], halves[1]);
  // A lowered or lowest USB charging power (1 or 2) appends advice to try another port.
  if (probe.usb_power == 1 || probe.usb_power == 2)
    return fmt::format(" · {} · charging unstable on this USB port, try another port", both);
  // The text starts with " · " because it is appended directly to the name and serial line.
  return " · " + both;
}

std::string radio_value(const hp::RadioInfo& radio) {
  // The whole value reads unknown only when neither half reported; a single missing half reads
  // "left unknown" or "right unknown".
  if (!radio.left && !radio.right) return "unknown";
  const auto confirmed = [](bool c) { return c ? " · confirmed" : " · not confirmed"; };
  std::string left = "left unknown", right = "right unknown";
  if (radio.left) {
    const auto& l = *radio.left;
    // The left half shows its version, its build only when nonzero, and its hash. Major 2, minor
    // 1, revision 0, build 7 prints "left 2.1.0+7 · " followed by the hash in hex. The right half
    // shows only its tag in hex.
    left = fmt::format("left {}.{}.{}{} · {}{}", l.major, l.minor, l.revision,
                       l.build != 0 ? fmt::format("+{}", l.build) : std::string(), base::hex_text(l.hash),
                       confirmed(l.confirmed));
  }
  if (radio.right) right = fmt::format("right {}{}", base::hex_text(radio.right->tag), confirmed(radio.right->confirmed));
  return fmt::format("{} · {}", left, right);
}

using Findings = std::vector<std::pair<std::string, std::string>>;

void stm32_findings(Findings& out, std::string_view label, const Stm32Read& read) {
  const auto* r = std::get_if<Stm32Record>(&read);
  // Only a decoded record yields findings; any other read adds nothing here.
  if (!r) return;
  const auto add = [&](std::string text) { out.emplace_back(label, std::move(text)); };
  if (r->reset_flags & 0x20) add("restarted by its watchdog: its main loop hung");
  if (r->reset_flags & 0x40) add("restarted by its window watchdog");
  const std::pair<std::string_view, uint16_t> uart[] = {{"overrun", r->uart_errors[0]},
                                                        {"framing", r->uart_errors[1]},
                                                        {"noise", r->uart_errors[2]},
                                                        {"parity", r->uart_errors[3]},
                                                        {"RX queue full", r->uart_errors[4]}};
  // An empty joined count text adds no finding.
  if (const std::string counts = join_counts(uart); !counts.empty()) add("UART errors: " + counts);
  // Bad-CRC frames are folded into the dropped-frames finding when frames were dropped; they get a
  // finding of their own only otherwise.
  if (r->frames_dropped != 0) add(fmt::format("{} frames dropped ({} bad CRC)", r->frames_dropped, r->frames_bad_crc));
  else if (r->frames_bad_crc != 0) add(fmt::format("{} bad CRC", r->frames_bad_crc));
  if (r->frames_cut != 0) add(fmt::format("{} frames cut short (bytes lost)", r->frames_cut));
  if (!(r->status & 0x01)) add("link to left nRF is down");
  // An all-ones last_frame_ms means no frame was ever received. Otherwise, a gap over 2 s is
  // reported only while idle_step is 0.
  if (r->last_frame_ms == 0xFFFFFFFF) add("never received a frame from the left nRF");
  else if (r->last_frame_ms > 2000 && r->idle_step == 0)
    add("no frame from the left nRF for " + format_duration_ms(r->last_frame_ms));
  // This is reported independently of the current gap, so one long gap in the past still shows.
  if (r->longest_gap_ms > 2000) add("longest gap between left nRF frames: " + format_duration_ms(r->longest_gap_ms));
  if (r->transport == 0) add("transport still pending (neither USB nor Bluetooth)");
  // Every power_gate value other than 1 is written out through power_gate_text.
  if (r->power_gate != 1) add("power gate: " + power_gate_text(r->power_gate));
  if (r->right_half == 2) add("right half: version mismatch");
}

void left_findings(Findings& out, std::string_view label, const LeftRead& read, bool this_boot) {
  const auto add = [&](std::string text) { out.emplace_back(label, std::move(text)); };
  const auto* r = std::get_if<LeftRecord>(&read);
  // Absent and stale records are remarked on only for this boot; the previous boot's record is
  // taken as it is.
  if (this_boot) {
    if (std::holds_alternative<RecordAbsent>(read)) add("no record from the left nRF");
    else if (r && r->stale)
      add(fmt::format("left nRF did not answer; data is from {}",
                      r->stale_age_ms == 0xFFFF ? std::string("65 s or more ago")
                                                : format_duration_ms(r->stale_age_ms) + " ago"));
  }
  // A stale record still yields the findings below.
  if (!r) return;
  if (r->reset_reason & 0x6) add("restarted by its watchdog");
  if (r->reset_reason & 0x80) add("restarted after a CPU lockup");
  if (r->reset_reason & 0x40) add("software reset: a crash, an update, or a deliberate restart");
  // Tasks follow the order of kLeftTasks. The first task may stall up to 2000 ms and the others up
  // to 500 ms before a finding is made, and the finding adds the current stall when now_ms is
  // nonzero. Example: task 1 at 600 ms is reported, task 0 at 1500 ms is not.
  for (size_t t = 0; t < kLeftTasks.size(); ++t) {
    const TaskStall& stall = r->stalls[t];
    const uint32_t limit = t == 0 ? 2000 : 500;
    if (stall.longest_ms <= limit) continue;
    std::string text = fmt::format("{} stalled {}", kLeftTasks[t], format_duration_ms(stall.longest_ms));
    if (stall.now_ms != 0) text += fmt::format(", and is stalled now ({})", format_duration_ms(stall.now_ms));
    add(std::move(text));
  }
  if (r->status & 0x20) add("UART receiver is off (re-enable failed)");
  // The range from 2001 to 0xFFFFFFFE excludes both gaps of 2 s or less and the all-ones value.
  if ((r->status & 0x01) && !(r->status & 0x02) && r->last_stm32_byte_ms >= 2001 &&
      r->last_stm32_byte_ms <= 0xFFFFFFFE)
    add("no byte from the STM32 for " + format_duration_ms(r->last_stm32_byte_ms));
  const std::pair<std::string_view, uint16_t> uart[] = {{"bad frames", r->uart_frames_bad},
                                                        {"RX errors", r->uart_rx_errors},
                                                        {"overruns", r->uart_overruns},
                                                        {"line errors", r->uart_line_errors},
                                                        {"ring drops", r->uart_ring_drops}};
  if (const std::string counts = join_counts(uart); !counts.empty()) add("UART: " + counts);
  if (r->kb_reports_dropped != 0) add(fmt::format("{} keyboard reports dropped", r->kb_reports_dropped));
  if (r->ble_key_fails != 0) add(fmt::format("{} Bluetooth key reports failed to send", r->ble_key_fails));
  if (r->battery_notify_fails != 0) add(fmt::format("{} battery notifications failed", r->battery_notify_fails));
  if (r->longest_hid_send_ms > 100) add("a HID send took " + format_duration_ms(r->longest_hid_send_ms));
  if (r->esb_link == 2) add("right half radio link: mismatch");
}

bool needs_second_fetch(const LeftRead& read) {
  // True when the left record could not be decoded or is stale; read_diagnostics then asks again.
  const auto* r = std::get_if<LeftRecord>(&read);
  return !r || r->stale;
}

}  // namespace

// What each of the probe's answers tells the device lines. The probe's decoded fields whose meaning
// is settled are used; the Bluetooth text, the radio link state, the pointing features, VBUS/VSYS and
// a host slot's name and flags have no settled field yet and stay unknown.
BoardProbe board_probe(const ProbeReport& probe) {
  const hp::BatteryTelemetry& t = probe.telemetry;
  BoardProbe out;
  // A present trrs value maps true to 1 and false to 0, so halves_text prints plugged or
  // unplugged; an absent one gives kStateUnknown.
  out.cable = t.trrs ? (*t.trrs ? 1 : 0) : kStateUnknown;
  // No stability report counts as 0, which adds neither a USB line nor the port advice.
  out.usb_power = t.charger_stability ? t.charger_stability->value : 0;
  // The telemetry carries a half's charging state only when its charger has reported (flags bit 7).
  out.halves[0] = {.level = t.left_level, .charging = t.left_charging.value_or(false),
                   .charger_report = t.left_charging.has_value()};
  out.halves[1] = {.level = t.right_level, .charging = t.right_charging.value_or(false),
                   .charger_report = t.right_charging.has_value()};
  // Both halves' charge records, left first, are set only when charge telemetry answered; the
  // battery table and the flag-based summaries depend on them.
  if (probe.charge) out.battery = std::array{probe.charge->left, probe.charge->right};
  out.charge_current_ma = t.charge_current_ma;
  if (const auto* radio = std::get_if<hp::RadioInfo>(&probe.radio)) out.radio = *radio;
  // Each slot keeps only its index. Its name stays empty, so slot_text prints every slot as
  // unknown.
  for (const hp::HostSlot& slot : probe.host_slots) out.host_slots.push_back({.index = slot.slot, .name = std::nullopt, .paired = false, .connected = false});
  return out;
}

std::vector<std::string> device_lines(const ReportKeyboard& keyboard, const std::optional<BoardProbe>& probe) {
  std::string line0 = keyboard.name;
  // An empty serial is left off the first line, just like a missing one.
  if (keyboard.serial && !keyboard.serial->empty()) line0 += " · " + *keyboard.serial;
  // Without a probe, the report has only the name line.
  if (!probe) return {line0};
  std::vector<std::string> probe_lines;
  if (probe->bluetooth) probe_lines.push_back(labelled("bluetooth", *probe->bluetooth));
  if (auto halves = halves_text(probe->cable, probe->radio_link)) probe_lines.push_back(labelled("halves", *halves));
  if (probe->usb_power == 1) probe_lines.push_back(labelled("usb", "charging power lowered"));
  else if (probe->usb_power == 2) probe_lines.push_back(labelled("usb", "at lowest charging power"));
  probe_lines.push_back(labelled("features", features_text(probe->pointing)));
  for (const auto& slot : probe->host_slots) probe_lines.push_back(slot_text(slot));
  // The battery table appears only when charge telemetry came.
  if (probe->battery) std::ranges::move(battery_table(*probe), std::back_inserter(probe_lines));
  if (probe->radio) probe_lines.push_back(labelled("radio", radio_value(*probe->radio)));

  // The battery summary shares the first line; every probe line below it is indented by two
  // spaces.
  std::vector<std::string> out{line0 + battery_part(*probe)};
  for (const auto& line : probe_lines) out.push_back("  " + line);
  return out;
}

std::string diagnostic_text(std::string_view title, const ReportKeyboard& keyboard,
                            const std::array<Stm32Read, 2>& stm32, const std::array<LeftRead, 2>& left) {
  std::string out = fmt::format("{} diagnostics\n", title);
  if (keyboard.serial && !keyboard.serial->empty())
    out += fmt::format("keyboard: {} (USB serial {})\n", keyboard.name, *keyboard.serial);
  else
    out += fmt::format("keyboard: {}\n", keyboard.name);
  // Layout and revision are printed together, chosen on layout_id alone.
  out += keyboard.layout_id ? fmt::format("firmware: layout {}, revision {}\n", *keyboard.layout_id, keyboard.revision_id)
                            : std::string("firmware: did not say\n");
  // {:#04x} prints the version in hex with 0x and at least two digits, so 6 becomes 0x06.
  out += keyboard.protocol_version ? fmt::format("Vexa protocol: {:#04x}\n", *keyboard.protocol_version)
                                   : std::string("Vexa protocol: did not say\n");
  write_stm32_section(out, "Keyboard MCU (STM32), this boot", stm32[0]);
  write_stm32_section(out, "Keyboard MCU (STM32), previous boot", stm32[1]);
  write_left_section(out, "Left half (nRF), this boot", left[0]);
  write_left_section(out, "Left half (nRF), previous boot", left[1]);

  // Findings keep the order of the calls: the STM32 for this boot and the previous boot, then the
  // left half for each.
  Findings findings;
  stm32_findings(findings, "STM32, this boot", stm32[0]);
  stm32_findings(findings, "STM32, previous boot", stm32[1]);
  left_findings(findings, "left, this boot", left[0], true);
  left_findings(findings, "left, previous boot", left[1], false);
  out += "\nUnusual\n";
  for (const auto& [label, text] : findings) out += fmt::format("  {}: {}\n", label, text);
  if (findings.empty()) out += "  nothing unusual\n";
  return out;
}

namespace {

std::expected<std::string, std::string> read_diagnostics(core::HidLink& hid, std::string_view title,
                                                         ReportKeyboard& keyboard, const core::MessageSink& sink,
                                                         base::Clock& clock) {
  // t0 is taken before the first page request and passed to both left-record reads that follow.
  const base::SteadyTime t0 = clock.now();
  // Page 2 is fetched first. No answer, format 0, or any format other than 1 ends the report with
  // a text instead of records.
  const auto page = read_diag_page(hid, keyboard, 2, 0, true, sink, clock);
  if (!page) return std::unexpected("The keyboard firmware did not answer. Update it and retry.");
  if (page->format == 0) return std::unexpected("The keyboard firmware has no diagnostics. Update it and retry.");
  if (page->format != 1) return std::unexpected(fmt::format("Unsupported diagnostic format {}. Update dorn.", page->format));

  // A 400 ms pause follows the page request before the four records are read.
  clock.sleep_for(400ms);
  std::array<Stm32Read, 2> stm32{read_stm32_record(hid, keyboard, 0, sink, clock),
                                 read_stm32_record(hid, keyboard, 1, sink, clock)};
  std::array<LeftRead, 2> left{read_left_record(hid, keyboard, 2, t0, sink, clock),
                               read_left_record(hid, keyboard, 3, t0, sink, clock)};
  // A missing or stale left record for this boot triggers one refetch of page 2 with a new
  // reference time. If that goes unanswered, the first reads stand; otherwise both left records
  // are read again after 1 s.
  if (needs_second_fetch(left[0])) {
    const base::SteadyTime t1 = clock.now();
    if (!read_diag_page(hid, keyboard, 2, 0, true, sink, clock)) {
      base::debug(kLog, "the second fetch went unanswered");
    } else {
      clock.sleep_for(1s);
      left = {read_left_record(hid, keyboard, 2, t1, sink, clock), read_left_record(hid, keyboard, 3, t1, sink, clock)};
    }
  }
  return diagnostic_text(title, keyboard, stm32, left);
}

}  // namespace

DeviceReport read_device_report(core::HidLink& hid, std::string title, std::string written, ReportKeyboard keyboard,
                                const core::MessageSink& sink, base::Clock& clock) {
  // The probe can block for about 6 s, since all three optional questions are asked.
  const auto probe = probe_radio_info(hid, keyboard.protocol_version,
                                      ProbeQuestions{.extra = true, .radio = true, .host_slots = true}, sink, clock);
  std::optional<BoardProbe> fields;
  if (probe) fields = board_probe(*probe);
  auto lines = device_lines(keyboard, fields);
  // A failed diagnostic read is kept as its message and does not stop the device-record reads that
  // follow.
  auto diagnostics = read_diagnostics(hid, title, keyboard, sink, clock);
  auto freeze = core::read_device_record(hid, 0, std::nullopt, sink, clock);
  auto events = core::read_device_record(hid, 1, std::nullopt, sink, clock);
  std::optional<std::string> summary;
  // The freeze summary exists only when record 0 was read.
  if (freeze) summary = freeze_summary(*freeze);
  return DeviceReport{.title = std::move(title),
                      .written = std::move(written),
                      .device_lines = std::move(lines),
                      .diagnostics = std::move(diagnostics),
                      .freeze_summary = std::move(summary),
                      .freeze_record = std::move(freeze),
                      .event_record = std::move(events)};
}

}  // namespace dorn::update::report
