#include "dorn/update/wired_entry.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/log.h"
#include "dorn/core/device_table.h"
#include "dorn/core/hid_worker.h"
#include "dorn/core/transport_error.h"
#include "dorn/core/usb_find.h"
#include "dorn/smp/img.h"
#include "dorn/update/probe.h"
#include "dorn/update/wired_confirm.h"
#include "dorn/update/wired_run.h"
#include "dorn/wired/bridge.h"
#include "dorn/wired/status.h"

namespace dorn::update {

namespace {

using namespace std::chrono_literals;
using wired::Request;
using wired::WiredError;
using Kind = UpdateErrorKind::Tag;

constexpr std::string_view kLog = "dorn_update::wired";
constexpr std::string_view kEmberlokLog = "dorn_wired::emberlok";

constexpr auto kBridgePoll = 250ms;         // between looks for the bridge
constexpr auto kBridgeRefusalLimit = 3s;    // refusals in a row this long: the permission is missing
constexpr auto kKeyboardPoll = 500ms;       // between looks for the keyboard after the update
constexpr auto kOpeningLimit = 7s;          // a session still opening when the clean-up looks
constexpr auto kOpeningPoll = 10ms;

constexpr uint16_t kSelectLeft = 1, kSelectRight = 2;
constexpr uint16_t kResetSelf = 0, kResetLeft = 1;

ErrorChain marked(Kind kind, std::string message) {
  return tagged_error(Tagged{UpdateErrorKind{kind, {}}, std::nullopt, error_from_message(std::move(message))});
}

ErrorChain cancelled_error() { return marked(Kind::Cancelled, "The update was cancelled."); }

// What the run's data path and control requests work through, and the clean-up's hold on the same
// bridge. The clean-up runs at most once, and never once the run succeeded or the halves were to
// stay where the run left them.
class RestartGuard {
 public:
  RestartGuard(EmberlokHandle requests, EmberlokHandle held) : requests_(std::move(requests)), held_(std::move(held)) {}

  void disarm() { armed_ = false; }
  // Restarts what a failed run left in a bootloader. Every failure is logged and only stops the
  // step it names.
  void restart_after_failed_run(std::chrono::nanoseconds reply_timeout);

 private:
  void restart_right(std::chrono::nanoseconds reply_timeout);
  void restart_left();

  EmberlokHandle requests_;
  EmberlokHandle held_;
  bool armed_ = true;
};

void RestartGuard::restart_after_failed_run(std::chrono::nanoseconds reply_timeout) {
  if (!armed_) return;
  armed_ = false;
  requests_.begin_restart();
  base::debug(kLog, "restarting what the run left in a bootloader");
  if (held_.held() & kRightHeld) restart_right(reply_timeout);
  if (held_.held() & kLeftHeld) restart_left();
  wired::Bridge& bridge = requests_.bridge();
  base::debug(kEmberlokLog, "END");
  if (auto ended = bridge.control_out(code(Request::End), 0); !ended)
    base::debug(kLog, "restart: could not end the session: {}", ended.error().text());
  base::debug(kEmberlokLog, "RESET_TARGET self");
  if (auto reset = bridge.control_out(code(Request::ResetTarget), kResetSelf); !reset)
    base::debug(kLog, "restart: the bootloader went down with the reset: {}", reset.error().text());
}

void RestartGuard::restart_right(std::chrono::nanoseconds reply_timeout) {
  wired::Bridge& bridge = requests_.bridge();
  base::Clock& clock = requests_.clock();
  auto status = bridge.read_status();
  if (!status) {
    base::debug(kLog, "restart: no STATUS, the right half is left as it is: {}", status.error().text());
    return;
  }
  // A session still opening may yet hold the right half; give it a while.
  using S = wired::SessionState::Kind;
  const auto limit = base::deadline_or_stop(clock.now(), kOpeningLimit);
  while (status->state.is(S::Pending) && clock.now() < limit) {
    clock.sleep_for(kOpeningPoll);
    auto again = bridge.read_status();
    if (!again) break;
    status = std::move(again);
  }
  if (!status->state.is(S::Active) || !status->right_state.is(wired::HalfState::Kind::McuBoot)) {
    base::debug(kLog, "restart: no session holds the right half in MCUboot ({}, right {})", status->state.debug(),
                half_state_words(status->right_state));
    return;
  }
  base::debug(kEmberlokLog, "SELECT {}", half_text(Half::Right));
  if (auto selected = bridge.control_out(code(Request::Select), kSelectRight); !selected) {
    base::debug(kLog, "restart: could not point the bridge at the right half: {}", selected.error().text());
    return;
  }
  // A newline ends whatever partial line the half's serial framing still holds.
  const uint8_t newline = '\n';
  if (auto sent = bridge.send_to_target(wired::BridgeTarget::Right, {&newline, 1}); !sent)
    base::debug(kLog, "restart: could not send the right half a resync newline: {}", sent.error().text());
  auto client = half_smp_client(requests_, Half::Right, wired::payload_limit(status->max_payload), reply_timeout);
  if (auto reset = smp::reset_board(client); reset)
    held_.let_go(kRightHeld);
  else
    base::debug(kLog, "restart: the right half did not take its reset: {}", reset.error().text());
  base::debug(kEmberlokLog, "SELECT {}", half_text(Half::Left));
  if (auto selected = bridge.control_out(code(Request::Select), kSelectLeft); !selected)
    base::debug(kLog, "restart: could not point the bridge back at the left half: {}", selected.error().text());
}

void RestartGuard::restart_left() {
  wired::Bridge& bridge = requests_.bridge();
  base::debug(kEmberlokLog, "RELEASE_MD");
  if (auto released = bridge.control_out(code(Request::ReleaseMd), 0); !released)
    base::debug(kLog, "restart: could not release MD: {}", released.error().text());
  base::debug(kEmberlokLog, "RESET_TARGET {}", half_text(Half::Left));
  if (auto reset = bridge.control_out(code(Request::ResetTarget), kResetLeft); reset)
    held_.let_go(kLeftHeld);
  else
    base::debug(kLog, "restart: could not reset the left half: {}", reset.error().text());
}

// Waits for the bridge until `deadline`, opening it as soon as it is there. A refusal to open may be
// udev still applying its rules to a node just made, so it counts as missing permission only once
// it has lasted 3 s in a row.
std::expected<wired::Bridge, ErrorChain> wait_for_bridge(const UpdateOptions& options, ProgressReporter& reporter,
                                                         base::SteadyTime deadline) {
  base::Clock& clock = *options.clock;
  // The start of the current run of refusals; none while the last look found no bridge.
  bool refusing = false;
  base::SteadyTime refused_since{};
  auto opened = wired::Bridge::open(clock);
  if (opened) {
    base::debug(kLog, "found the Norvik bootloader over USB");
    return std::move(*opened);
  }
  if (const auto* denied = opened.error().get<WiredError::AccessDenied>()) {
    refusing = true;
    refused_since = clock.now();
    base::debug(kLog, "the bootloader refused to open ({}), trying again", denied->reason);
  } else if (!opened.error().is<WiredError::NoBootloader>()) {
    return std::unexpected(context_over_value(opened.error(), "Could not open the Norvik bootloader"));
  }
  reporter.announce(WaitKind::Bootloader);
  for (;;) {
    if (options.cancelled()) {
      reporter.end_wait();
      return std::unexpected(cancelled_error());
    }
    opened = wired::Bridge::open(clock);
    if (opened) {
      reporter.end_wait();
      base::debug(kLog, "found the Norvik bootloader over USB");
      return std::move(*opened);
    }
    const auto now = clock.now();
    if (opened.error().is<WiredError::NoBootloader>()) {
      if (now >= deadline) {
        reporter.end_wait();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.bootloader_wait).count();
        return std::unexpected(marked(Kind::NoBootloader, fmt::format("No bootloader appeared in {} seconds.", seconds)));
      }
      clock.sleep_for(kBridgePoll);
      refusing = false;
    } else if (const auto* denied = opened.error().get<WiredError::AccessDenied>()) {
      if (!refusing) {
        refusing = true;
        refused_since = now;
      }
      if (now - refused_since >= kBridgeRefusalLimit || now >= deadline) {
        reporter.end_wait();
        return std::unexpected(marked(Kind::AccessDenied, permission_message(denied->reason)));
      }
      base::debug(kLog, "the bootloader refused to open ({}), trying again", denied->reason);
      clock.sleep_for(kBridgePoll);
    } else {
      reporter.end_wait();
      return std::unexpected(context_over_value(opened.error(), "Could not open the Norvik bootloader"));
    }
  }
}

// "1.4.0 (a1b2c3d)" from the bridge itself, else the version its USB descriptor carries.
std::string bridge_build(wired::Bridge& bridge) {
  auto version = bridge.read_version();
  if (version) return version->text();
  base::debug(kLog, "emberlok did not say which it is: {}", version.error().text());
  const auto& row = core::wireless_emberlok();
  auto found = core::find_usb_devices(row.vid, row.pid);
  if (!found || found->empty()) return "unknown";
  const uint16_t bcd = found->front().release;
  return fmt::format("{}.{}.{} (from its descriptor; no commit reported)", (bcd >> 12) * 10 + ((bcd >> 8) & 0xF),
                     (bcd >> 4) & 0xF, bcd & 0xF);
}

// One look for the keyboard after the update: on USB in its application, and both halves reporting
// their batteries, which they do only once the radio link between them is up again.
bool keyboard_answers(base::Clock& clock, std::mutex& hid_lock) {
  const auto listed = usb_keyboards().value_or(std::vector<core::UsbDeviceInfo>{});
  const auto keyboard = std::ranges::find_if(listed, [](const core::UsbDeviceInfo& d) {
    return d.mode == core::kNotBootloader && d.model == static_cast<uint8_t>(core::KeyboardModel::WirelessPellion);
  });
  if (keyboard == listed.end()) {
    base::debug(kLog, "no keyboard on USB yet");
    return false;
  }
  std::optional<ProbeReport> report;
  {
    std::lock_guard lock(hid_lock);
    auto hid = core::open_hid(keyboard->vid, keyboard->pid);
    if (!hid) {
      base::debug(kLog, "the keyboard is back but has not answered yet");
      return false;
    }
    report = probe_radio_info(*hid, std::nullopt, ProbeQuestions{}, {}, clock);
    hid->stop();
  }
  if (!report) {
    base::debug(kLog, "the keyboard is back but has not answered yet");
    return false;
  }
  const auto left = battery_reading(report->telemetry, Half::Left);
  const auto right = battery_reading(report->telemetry, Half::Right);
  std::vector<std::string_view> silent;
  if (reports_nothing(left)) silent.push_back(half_text(Half::Left));
  if (reports_nothing(right)) silent.push_back(half_text(Half::Right));
  if (!silent.empty()) {
    base::debug(kLog, "nothing from the {} half yet", fmt::join(silent, " or the "));
    return false;
  }
  base::debug(kLog, "both halves answered: left {}, right {}", left.debug(), right.debug());
  return true;
}

bool wait_for_keyboard(const UpdateOptions& options, ProgressReporter& reporter, std::mutex& hid_lock) {
  base::Clock& clock = *options.clock;
  reporter.report(update_event::Step{StepKind::WaitingForKeyboard});
  reporter.announce(WaitKind::KeyboardRestart);
  const auto deadline = base::deadline_or_stop(clock.now(), options.keyboard_wait);
  for (;;) {
    if (keyboard_answers(clock, hid_lock)) {
      reporter.end_wait();
      return true;
    }
    if (clock.now() >= deadline) {
      reporter.end_wait();
      return false;
    }
    clock.sleep_for(kKeyboardPoll);
  }
}

// The run on the opened bridge, then either the clean-up after a failure or the end of the session
// and the bridge's restart into the keyboard's application. The bridge is let go on return.
std::expected<UpdateOutcome, ErrorChain> run_on_bridge(wired::Bridge bridge, const Bundle& bundle,
                                                       const UpdateOptions& options, ProgressReporter& reporter,
                                                       const CableRun& run) {
  EmberlokHandle handle(std::move(bridge), options.cancel);
  RestartGuard guard(handle, handle);
  if (base::log_enabled(base::Level::Debug, kLog)) base::debug(kLog, "emberlok {}", bridge_build(handle.bridge()));

  auto outcome = run(handle, handle, bundle, options, reporter);
  if (!outcome) {
    if (options.keep_on_failure) {
      guard.disarm();
      reporter.report(update_event::KeptInBootloader{});
      return std::unexpected(outcome.error());
    }
    guard.restart_after_failed_run(options.reply_timeout);
    if (options.cancelled()) {
      base::debug(kLog, "cancelled; the run stopped on: {}", full_text(outcome.error()));
      return std::unexpected(cancelled_error());
    }
    return std::unexpected(outcome.error());
  }

  guard.disarm();
  wired::Bridge& held = handle.bridge();
  base::debug(kEmberlokLog, "END");
  if (auto ended = held.control_out(code(Request::End), 0); !ended)
    base::debug(kLog, "could not end the session: {}", ended.error().text());
  if (options.skip_restart) {
    reporter.report(update_event::RestartSkipped{});
    return *outcome;
  }
  // The bridge leaves USB while it restarts, so the request usually fails.
  base::debug(kEmberlokLog, "RESET_TARGET self");
  if (auto reset = held.control_out(code(Request::ResetTarget), kResetSelf); !reset)
    base::debug(kLog, "the bootloader went down with the reset: {}", reset.error().text());
  return *outcome;
}

}  // namespace

std::string permission_message(std::string_view reason) {
  return fmt::format(
      "No permission to open the Norvik bootloader ({}). {}\n\n"
      "With the rules in place, run `sudo udevadm control --reload-rules && sudo udevadm trigger` and replug the "
      "keyboard.",
      reason, dorn::core::kUdevRulesHint);
}

std::expected<UpdateOutcome, UpdateError> update_over_cable(const Bundle& bundle, const UpdateOptions& options,
                                                            ProgressFn callback, std::mutex& hid_lock,
                                                            const CableRun& run) {
  ProgressReporter reporter(std::move(callback));
  base::Clock& clock = *options.clock;
  reporter.report(update_event::Step{StepKind::Connecting});
  const auto deadline = base::deadline_or_stop(clock.now(), options.bootloader_wait);
  auto bridge = wait_for_bridge(options, reporter, deadline);
  if (!bridge) return std::unexpected(update_error_from(bridge.error()));
  auto outcome = run_on_bridge(std::move(*bridge), bundle, options, reporter, run);
  if (!outcome) return std::unexpected(update_error_from(outcome.error()));
  if (*outcome == UpdateOutcome::UpToDate || options.skip_restart) return *outcome;
  if (!wait_for_keyboard(options, reporter, hid_lock))
    return std::unexpected(
        update_error_from(marked(Kind::NotBackOnUsb, "The update was kept, but the keyboard did not restart.")));
  return *outcome;
}

std::expected<UpdateOutcome, UpdateError> update_over_cable(const Bundle& bundle, const UpdateOptions& options,
                                                            ProgressFn callback, std::mutex& hid_lock) {
  return update_over_cable(bundle, options, std::move(callback), hid_lock, run_cable_update);
}

}  // namespace dorn::update
