/*
 * Implements the cable-side reachability check, the radio probe's question sequence, version-text
 * reading and the sentence for a half's answer code. A Probe wraps one HidLink for the whole radio
 * probe. Each ask sends a request, then reads until a matching reply arrives, the deadline passes
 * or the link closes. Every other message goes through pass_on, which records any protocol version
 * announcement and forwards the message to the sink. Because versions are noted during every wait,
 * an earlier question can let a later protocol_version call return at once instead of listening.
 */
#include "dorn/update/probe.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/log.h"
#include "dorn/core/device_table.h"

namespace dorn::update {
namespace {

namespace hp = hid_proto;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "dorn_update::probe";

constexpr auto kReplyWait = 500ms;
constexpr auto kRadioWait = 1500ms;
constexpr auto kPresenceWait = 500ms;
// Radio information and host slots came with protocol 6.
constexpr uint8_t kRadioProtocol = 6;

// One probe: the link, where dropped messages go, and the protocol version once seen.
class Probe {
 public:
  // known_version seeds version_, so protocol_version skips its listen when the caller already
  // knows the version; link, sink and clock are held by reference and must outlive the Probe.
  Probe(core::HidLink& link, std::optional<uint8_t> known_version, const ProbeSink& sink, base::Clock& clock)
      : link_(link), sink_(sink), clock_(clock), version_(known_version) {}

  // Sends a request and waits `wait` for a reply of kind T that `wanted` accepts.
  template <class T, class Wanted>
  std::optional<T> ask(hp::MessageType type, std::span<const uint8_t> payload, std::chrono::milliseconds wait,
                       Wanted wanted) {
    link_.send(type, payload);
    // The deadline is taken after the send, so the full wait counts from the moment the request
    // went out.
    const auto deadline = base::deadline_or_stop(clock_.now(), wait);
    while (clock_.now() < deadline) {
      auto m = link_.next_until(deadline, clock_);
      if (!m) return std::nullopt;  // quiet until the deadline, or the link's messages ended
      // A reply of the right kind that `wanted` turns down, such as a host slot for another index,
      // is not dropped but passed on like any other message.
      if (auto* reply = std::get_if<T>(&*m); reply && wanted(*reply)) return std::move(*reply);
      // A LinkClosed message ends the wait with no reply, after the sink has received it.
      if (!pass_on(std::move(*m))) return std::nullopt;
    }
    return std::nullopt;
  }
  template <class T>
  std::optional<T> ask(hp::MessageType type, std::chrono::milliseconds wait) {
    // The form without a payload accepts the first reply of kind T.
    return ask<T>(type, {}, wait, [](const T&) { return true; });
  }

  // The protocol version: at once when known, else whatever the keyboard announces within 500 ms
  // (the last one heard; the listening does not stop at the first).
  std::optional<uint8_t> protocol_version() {
    // version_ may already have been set by pass_on during an earlier ask. When a listen hears
    // nothing, it stays empty, so the next call listens for another 500 ms.
    if (version_) return version_;
    const auto deadline = base::deadline_or_stop(clock_.now(), kPresenceWait);
    while (clock_.now() < deadline) {
      auto m = link_.next_until(deadline, clock_);
      if (!m || !pass_on(std::move(*m))) break;
    }
    return version_;
  }

 private:
  // Notes a version announcement and hands the message on; false when the link has closed.
  bool pass_on(hp::HidMessage m) {
    if (auto* v = std::get_if<hp::ProtocolVersion>(&m)) version_ = v->version;
    // The closed test is made before the message is moved into the sink, because it cannot be read
    // afterwards.
    const bool closed = std::holds_alternative<hp::LinkClosed>(m);
    if (sink_) sink_(std::move(m));
    return !closed;
  }

  core::HidLink& link_;
  const ProbeSink& sink_;
  base::Clock& clock_;
  std::optional<uint8_t> version_;
};

// An older or unknown protocol skips the request and gives RadioSkipped; silence for 1.5 s gives
// RadioNoAnswer.
RadioState ask_radio(Probe& probe) {
  const auto version = probe.protocol_version();
  if (!version || *version < kRadioProtocol) {
    base::debug(kLog, "no radio info at protocol {}", base::debug(version));
    return RadioSkipped{};
  }
  if (auto info = probe.ask<hp::RadioInfo>(hp::MessageType::RadioInfo, kRadioWait)) return *info;
  base::debug(kLog, "the board did not answer the radio info request");
  return RadioNoAnswer{};
}

std::vector<hp::HostSlot> ask_host_slots(Probe& probe) {
  std::vector<hp::HostSlot> slots;
  const auto version = probe.protocol_version();
  // This uses the same protocol gate as ask_radio. If the version is still unknown here,
  // protocol_version listens again, so a probe that asks both questions can spend two 500 ms
  // listens.
  if (!version || *version < kRadioProtocol) return slots;
  size_t limit = kMaxHostSlots;
  for (size_t index = 0; index < limit; ++index) {
    const uint8_t payload[] = {static_cast<uint8_t>(index)};
    // The filter matches the reply's slot to the index asked, so a late reply for an earlier slot
    // is passed on rather than taken.
    auto slot = probe.ask<hp::HostSlot>(hp::MessageType::HostSlot, payload, kReplyWait,
                                        [&](const hp::HostSlot& s) { return s.slot == index; });
    if (!slot) {
      base::debug(kLog, "the board did not answer host slot {}", index);
      // Silence stops the walk, and the slots already read are kept.
      break;
    }
    // Each reply can lower the limit to its slot_count but never raise it above kMaxHostSlots. If
    // slot 0 reports 3, slots 0, 1 and 2 are asked for and kept. If it reports 0, slot 0's reply
    // is dropped and the loop ends.
    limit = std::min<size_t>(limit, slot->slot_count);
    if (index < limit) slots.push_back(std::move(*slot));
  }
  return slots;
}

// One decimal part of a version: digits only, 32 bits.
std::optional<uint32_t> version_part(std::string_view part) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // For an unsigned type, from_chars accepts neither a sign nor spaces and fails above 4294967295;
  // the end check refuses trailing text such as the 'x' in "1x".
  if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

// The bridge is opened in its own block, so it is closed before the keyboard listing runs. An
// opened bridge, or one that refuses access, means the keyboard is reachable (false). No
// bootloader, or any other open error after a warning, falls through to the USB listing.
bool probe_cable_side(const ProbeCalls& calls) {
  {
    auto bridge = calls.open_bridge();
    if (bridge) return false;  // closed again as it goes out of scope
    const auto& error = bridge.error();
    if (error.is<wired::WiredError::AccessDenied>()) {
      base::debug(kLog, "a bootloader is present but refused to open: {}", error.text());
      return false;
    }
    if (!error.is<wired::WiredError::NoBootloader>())
      base::warn(kLog, "a bootloader is present but could not be opened: {}", error.text());
  }
  auto listed = calls.list_keyboards();
  if (!listed) {
    base::debug(kLog, "could not look at what is plugged in: {}", listed.error().text());
    // A listing that cannot be read counts as nothing reachable.
    return true;
  }
  // Only a Wireless Pellion running its firmware rather than its bootloader makes the keyboard
  // reachable; any other listed device leaves the answer true.
  return std::ranges::none_of(*listed, [](const core::UsbDeviceInfo& d) {
    return d.model == uint8_t(core::KeyboardModel::WirelessPellion) && d.mode == core::kNotBootloader;
  });
}

bool probe_cable_side() {
  return probe_cable_side(ProbeCalls{[] { return wired::Bridge::open(); }, [] { return core::list_keyboards(); }});
}

std::optional<ProbeReport> probe_radio_info(core::HidLink& link, std::optional<uint8_t> known_version,
                                            ProbeQuestions ask, const ProbeSink& sink, base::Clock& clock) {
  Probe probe(link, known_version, sink, clock);
  // Telemetry gates the rest. The optional questions follow, radio before host slots, and share
  // one Probe, so a version heard in any wait serves both.
  auto telemetry = probe.ask<hp::BatteryTelemetry>(hp::MessageType::BatteryTelemetry, kReplyWait);
  if (!telemetry) return std::nullopt;
  ProbeReport report;
  report.telemetry = std::move(*telemetry);
  // A missing charge reply only leaves `charge` empty.
  report.charge = probe.ask<hp::ChargeTelemetry>(hp::MessageType::ChargeTelemetry, kReplyWait);
  if (ask.extra) report.extra = probe.ask<hp::TwoBlocks>(hp::MessageType::TwoBlocks, kReplyWait);
  if (ask.radio) report.radio = ask_radio(probe);
  if (ask.host_slots) report.host_slots = ask_host_slots(probe);
  return report;
}

wired::BatteryReading battery_reading(const hp::BatteryTelemetry& t, core::Half half) {
  if (half == core::Half::Left) return {t.left_level, t.left_charging, t.left_vbus, t.left_source};
  return {t.right_level, t.right_charging, t.right_vbus, t.right_source};
}

bool reports_nothing(const wired::BatteryReading& r) { return !r.level && !r.charging && !r.usb; }

std::optional<Version> parse_version(std::string_view text) {
  // What follows the first '-' or '+' is a pre-release or build suffix.
  text = text.substr(0, text.find_first_of("-+"));
  uint32_t numbers[3];
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;  // fewer than three parts
    const auto number = version_part(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

std::optional<std::string> half_result_text(wired::ConfirmCode rc, core::Half half) {
  using Code = wired::ConfirmCode::Kind;
  const auto name = wired::to_string(half);
  // Codes outside the known kinds are reported with their raw number instead of being cast into
  // the switch.
  if (!rc.known()) return fmt::format("The bootloader returned an unknown code for the {} half ({}).", name, rc.raw);
  switch (static_cast<Code>(rc.raw)) {
    case Code::Ok: return std::nullopt;
    case Code::Timeout: return fmt::format("The {} half did not answer the bootloader within 2 s.", name);
    case Code::Transport: return fmt::format("The {} half could not be reached.", name);
    case Code::BadReply: return fmt::format("The {} half sent an unreadable answer.", name);
  }
  return std::nullopt;
}

}  // namespace dorn::update
