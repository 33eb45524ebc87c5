/*
 * Checks a half over the cable after its restart, makes it keep a new image, and compares both
 * halves' builds against the bundle. read_running and keep_half each send a CONFIRM through the
 * bridge and then call wait_confirm_result, which polls the result block until it is Done. Answers
 * become a RunningReport or an ErrorChain. read_running asks again until its deadline, and uses
 * look_on_usb to tell a stalled bridge from one that has stopped answering. check_builds,
 * tag_with_half and not_confirmed_error turn the run's records into final errors.
 */
#include "dorn/update/wired_confirm.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/log.h"
#include "dorn/core/device_table.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/probe.h"
#include "dorn/wired/wired_error.h"

namespace dorn::update {

namespace {

using namespace std::chrono_literals;
using wired::ConfirmMode;
using wired::ConfirmResult;
using wired::WiredError;

constexpr std::string_view kLog = "dorn_update::wired";
constexpr auto kRefusalLimit = 15s;  // a bridge refusing even STATUS this long is not coming back
constexpr auto kQueryPause = 5s;     // at most, between two queries of a restarted half

// Truncates toward zero, so 10.9 s prints as 10 and 0.4 s as 0.
template <class D>
long long whole_seconds(D d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Keeps messages readable when a half or bundle has no version string.
std::string no_version(std::string_view version) { return version.empty() ? "(no version)" : std::string(version); }

// Any half other than Left gets the right image.
std::span<const uint8_t> bundle_image(const Bundle& bundle, Half half) {
  return half == Half::Left ? bundle.left_image : bundle.right_image;
}

// The half's answer as a report; a Problem when it is not an answer about this half's image.
RunningReport report_from(const ConfirmResult& result, Half half) {
  using running_report::Different;
  using running_report::Problem;
  using running_report::Written;
  using St = wired::ConfirmStatusNames::Kind;
  const auto h = half_text(half);
  // The order matters: a wrong target or a non-empty rc sentence wins before the status is looked
  // at, so a status is only trusted from an answer about this half.
  if (result.target != half) return Problem{fmt::format("The {} half's answer named the other half.", h)};
  if (auto sentence = half_result_text(result.rc, half)) return Problem{std::move(*sentence)};
  std::vector<uint8_t> hash(result.hash.begin(), result.hash.end());
  // Ok and Already both count as kept (true); Running means the image is written but not kept
  // (false). The reported hash is copied into the report in every Written and Mismatch case.
  if (result.status.is(St::Ok) || result.status.is(St::Already)) return Written{std::move(hash), true};
  if (result.status.is(St::Running)) return Written{std::move(hash), false};
  if (result.status.is(St::Mismatch)) return Different{std::move(hash), ""};
  // An unreadable hash gives Different with an empty hash, so later checks see no reported hash
  // for this half.
  if (result.status.is(St::Unreadable)) return Different{{}, ""};
  if (result.status.is(St::WriteFail)) return Problem{fmt::format("The {} half reported a write failure.", h)};
  // The raw byte prints with its prefix and padding, e.g. 10 becomes "0x0a".
  return Problem{fmt::format("The {} half returned an unknown status ({:#04x}).", h, result.status.raw)};
}

}  // namespace

std::string HalfGone::text() const { return fmt::format("The {} half stopped responding", half_text(half)); }

std::expected<ConfirmResult, WiredError> wait_confirm_result(EmberlokHandle& handle, Half half, ConfirmMode mode,
                                                             std::span<const uint8_t> hash,
                                                             const ConfirmSchedule& schedule) {
  wired::Bridge& bridge = handle.bridge();
  base::Clock& clock = handle.clock();
  // sent_at is taken after the delay, so idle_limit and give_up are counted from the end of the
  // delay, not from the send.
  if (schedule.first_delay > 0ns) clock.sleep_for(schedule.first_delay);
  auto sent_at = clock.now();
  auto deadline = base::deadline_or_stop(sent_at, schedule.give_up);
  uint32_t repeats = 0;
  bool idle = false;  // the last state seen
  for (;;) {
    auto result = bridge.read_confirm_result();
    // Only a Faulted poll is retried; that pass skips the state checks and still reaches the
    // deadline check below. Any other read error ends the wait at once.
    if (!result && !result.error().is<WiredError::Faulted>()) return result;
    if (!result) {
      base::debug(kLog, "CONFIRM_RESULT poll lost on the bus, asking again: {}", result.error().text());
    } else {
      using C = wired::ConfirmStateNames::Kind;
      if (result->state.is(C::Done)) return result;
      // Remembered across polls so the timeout message can say whether the request was never taken
      // or never finished.
      idle = result->state.is(C::Idle);
      const auto since = clock.now() - sent_at;
      // With kConfirmSchedule, a block still Idle 250 ms after the send is sent again, at most
      // twice. Each resend restarts the 10 s give_up, so a request that is never taken fails with
      // "sent 3 times".
      if (idle && since >= schedule.idle_limit && repeats < schedule.repeats) {
        ++repeats;
        base::debug(kLog,
                    "CONFIRM {} {} never took: the result block is still idle {} after it was sent; sending it "
                    "again ({} of {})",
                    half_text(half), to_string(mode), base::debug(since), repeats, schedule.repeats);
        if (auto again = bridge.confirm(half, mode, hash); !again) {
          // A Stalled refusal of the repeat is tolerated. The clock below still restarts, giving
          // the first CONFIRM a fresh give_up window.
          if (!again.error().is<WiredError::Stalled>()) return std::unexpected(again.error());
          base::debug(kLog, "CONFIRM {} {}: the repeat was refused, so the first one holds", half_text(half),
                      to_string(mode));
        } else if (schedule.first_delay > 0ns) {
          clock.sleep_for(schedule.first_delay);
        }
        sent_at = clock.now();
        deadline = base::deadline_or_stop(sent_at, schedule.give_up);
      }
    }
    // A half left Busy past give_up gets the "did not finish" reason instead of the resend count.
    if (clock.now() >= deadline) {
      std::string reason = idle ? fmt::format("the bootloader never took the confirm (sent {} times)", repeats + 1)
                                : fmt::format("the bootloader did not finish the confirm within {} s",
                                              whole_seconds(schedule.give_up));
      return std::unexpected(WiredError::Request{code(wired::Request::ConfirmResult), std::move(reason)});
    }
    clock.sleep_for(schedule.poll_interval);
  }
}

RunningReport read_running(EmberlokHandle& handle, Half half, std::span<const uint8_t> expected_hash,
                           base::SteadyTime start, std::chrono::nanoseconds wait) {
  base::Clock& clock = handle.clock();
  const auto h = half_text(half);
  const auto deadline = base::deadline_or_stop(start, wait);
  // Since when the bridge has refused STATUS, while it does.
  bool refusing = false;
  base::SteadyTime refused_since{};
  for (;;) {
    RunningReport report;
    bool stalled = false;
    // Each pass sends a fresh Read CONFIRM. Any report that is not a Problem, such as Written or
    // Different, ends the loop at once.
    if (auto sent = handle.bridge().confirm(half, ConfirmMode::Read, expected_hash); !sent) {
      report = running_report::Problem{fmt::format("Could not query the {} half: {}.", h, sent.error().text())};
      stalled = sent.error().is<WiredError::Stalled>();
    } else if (auto result = wait_confirm_result(handle, half, ConfirmMode::Read, expected_hash); !result) {
      report = running_report::Problem{fmt::format("Could not read the {} half's answer: {}.", h, result.error().text())};
      stalled = result.error().is<WiredError::Stalled>();
    } else {
      report = report_from(*result, half);
    }
    const auto* problem = std::get_if<running_report::Problem>(&report);
    if (!problem) {
      base::debug(kLog, "{}: read after {} s: {}", h, whole_seconds(clock.now() - start),
                  running_report_text(report, half));
      return report;
    }
    // look_on_usb runs only when the bridge stalled. The refusal clock keeps running only while
    // consecutive passes both stall and fail STATUS; any other problem resets it.
    if (stalled && !look_on_usb(handle)) {
      if (!refusing) {
        refusing = true;
        refused_since = clock.now();
      }
      // For example, if refusals start at 3 s, the first pass at or after 18 s gives up, even with
      // time left before `wait`.
      if (clock.now() - refused_since >= kRefusalLimit) {
        base::debug(kLog, "{}: gave up reading, the bridge has refused STATUS for {} s: {}", h,
                    whole_seconds(kRefusalLimit), problem->text);
        return report;
      }
    } else {
      refusing = false;
    }
    const auto now = clock.now();
    if (now >= deadline) {
      base::debug(kLog, "{}: gave up reading: {}", h, problem->text);
      return report;
    }
    const auto left = deadline - now;
    base::debug(kLog, "{}: not up yet with {} s left: {}", h, whole_seconds(left), problem->text);
    // Sleeps at most 5 s but never past the deadline, e.g. with 3 s left it sleeps 3 s, so the
    // next pass is the last.
    clock.sleep_for(std::min<std::chrono::nanoseconds>(left, kQueryPause));
  }
}

std::expected<void, ErrorChain> keep_half(EmberlokHandle& handle, Half half, std::span<const uint8_t> hash) {
  using St = wired::ConfirmStatusNames::Kind;
  const auto h = half_text(half);
  // Wraps a sentence into an ErrorChain so every exit below returns the same shape.
  auto fail = [](std::string text) { return std::unexpected(error_from_message(std::move(text))); };
  if (auto sent = handle.bridge().confirm(half, ConfirmMode::Commit, hash); !sent)
    return fail(fmt::format("Could not tell the {} half to keep the new image: {}", h, sent.error().text()));
  // wait_confirm_result resends on its own if the Commit is never taken, so a failure here already
  // covers those repeats.
  auto result = wait_confirm_result(handle, half, ConfirmMode::Commit, hash);
  if (!result) return fail(fmt::format("Could not read the {} half's answer: {}", h, result.error().text()));
  if (result->target != half) return fail(fmt::format("The {} half's answer named the other half.", h));
  if (auto sentence = half_result_text(result->rc, half)) return fail(std::move(*sentence));
  const auto& status = result->status;
  if (status.is(St::Ok) || status.is(St::Already)) return {};
  if (status.is(St::Mismatch)) return fail(fmt::format("The {} half is no longer running the image that was written.", h));
  if (status.is(St::Unreadable)) return fail(fmt::format("The {} half could not read the hash of what it is running.", h));
  if (status.is(St::WriteFail)) return fail(fmt::format("The {} half could not keep the new image.", h));
  // Running here means the half answered but still runs without having kept the image, which fails
  // a Commit.
  if (status.is(St::Running)) return fail(fmt::format("The {} half did not keep the new image.", h));
  return fail(fmt::format("The {} half returned an unknown status ({:#04x}).", h, status.raw));
}

std::expected<void, ErrorChain> check_builds(const Bundle& bundle, std::span<const WrittenHalf> records) {
  // The bundle's version: its name when that reads as one, else the left image's header.
  std::optional<std::string> expected_text;
  // When neither the name parses nor the left header yields a version, expected stays empty. Every
  // half that passes the hash check is then listed with its own version.
  if (parse_version(bundle.name)) expected_text = bundle.name;
  else expected_text = image_version(bundle.left_image);
  const auto expected = expected_text ? parse_version(*expected_text) : std::nullopt;
  const std::string shown = no_version(expected_text.value_or(""));

  std::vector<std::string> problems;
  bool all_reported = true;
  for (const WrittenHalf& record : records) {
    const auto h = half_text(record.half);
    // Only decides whether the success line is logged; a half without a reported hash is still
    // checked by version.
    all_reported = all_reported && record.reported_hash.has_value();
    if (const auto bundle_hash = image_hash(bundle_image(bundle, record.half)); bundle_hash && record.reported_hash) {
      // A half reports 32 bytes of a hash that may be longer in the image.
      const auto& reported = *record.reported_hash;
      // Compares the reported bytes as a prefix of the image's hash, e.g. 32 reported bytes
      // against a 48-byte hash compare the first 32. A report longer than the image hash counts as
      // different.
      if (reported.size() > bundle_hash->size() || !std::equal(reported.begin(), reported.end(), bundle_hash->begin())) {
        problems.push_back(fmt::format("the {} half is carrying {}", h, short_hash(reported)));
        // A half whose hash differs is listed once, and its version is not checked.
        continue;
      }
    }
    if (expected && parse_version(record.version) == expected) continue;
    problems.push_back(fmt::format("the {} half is on {}", h, no_version(record.version)));
  }
  if (problems.empty()) {
    if (all_reported) base::debug(kLog, "both halves are on {}", shown);
    return {};
  }
  // The bundle's version comes last, e.g. "the right half is on 1.2.0, the bundle is 1.3.0".
  problems.push_back(fmt::format("the bundle is {}", shown));
  return std::unexpected(error_from_value(
      wired::Mismatched{fmt::format("The halves are on different builds: {}.", fmt::join(problems, ", "))}));
}

ErrorChain tag_with_half(Half half, ErrorChain error) {
  // Only a Transport SmpError whose link error is Closed counts; other failures keep their own
  // meaning.
  const bool closed = find_error<smp::SmpError>(error, [](const smp::SmpError& e) {
                       const auto* transport = e.get<smp::SmpError::Transport>();
                       return transport && transport->error.is<smp::LinkError::Closed>();
                     }) != nullptr;
  if (closed) {
    base::debug(kLog, "{} half link closed: {}", half_text(half), full_text(error));
    UpdateErrorKind kind{UpdateErrorKind::Tag::HalfGone, {}};
    // The original error stays inside as the cause under a HalfGone-kind tag. The outer tag below
    // then adds the half with no kind.
    error = tagged_error(Tagged{kind, half, error_from_value(HalfGone{half})});
  }
  return tagged_error(Tagged{std::nullopt, half, std::move(error)});
}

ErrorChain not_confirmed_error(std::span<const HalfConfirm> results, std::string_view fallback) {
  std::vector<Half> failed;
  for (const auto& [half, failure] : results)
    if (failure) failed.push_back(half);
  // With no half failed, the reason comes from `fallback` and the error names no halves.
  if (failed.empty())
    return tagged_error(Tagged{UpdateErrorKind{UpdateErrorKind::Tag::NotConfirmed, {}}, std::nullopt,
                               error_from_message(fmt::format("Flashing failed; {}", fallback))});
  failed = left_first(failed);
  std::optional<Half> one;
  // A single failed half is also set as the tag's half; with two, that field stays empty and both
  // appear in the kind.
  if (failed.size() == 1) one = failed.front();
  std::string message = fmt::format("Flashing failed, the {} side did not confirm.", side_text(failed));
  return tagged_error(Tagged{UpdateErrorKind{UpdateErrorKind::Tag::NotConfirmed, failed}, one,
                             error_from_message(std::move(message))});
}

bool look_on_usb(EmberlokHandle& handle) {
  const auto status = handle.bridge().read_status();
  if (status) base::debug(kLog, "the bridge answered STATUS: {}", status->debug());
  else base::debug(kLog, "the bridge refused STATUS as well: {}", status.error().text());
  // A failed listing is logged inside usb_keyboards and adds nothing here.
  if (const auto devices = usb_keyboards()) {
    if (devices->empty()) base::debug(kLog, "nothing from Norvik is on USB");
    for (const auto& d : *devices)
      base::debug(kLog, "on USB: {:04x}:{:04x} {}", d.vid, d.pid,
                  d.mode == core::kNotBootloader ? std::string("keyboard firmware")
                                                 : fmt::format("bootloader {}", core::bootloader_name(d.mode)));
  }
  // The answer rests on STATUS alone; the USB listing is only logged.
  return status.has_value();
}

std::optional<std::vector<core::UsbDeviceInfo>> usb_keyboards() {
  auto listed = core::list_keyboards();
  if (!listed) {
    base::debug("dorn_update::probe", "could not look at what is plugged in: {}", listed.error().text());
    // Empty optional means the listing failed, which is kept apart from an empty list of devices.
    return std::nullopt;
  }
  return std::move(*listed);
}

}  // namespace dorn::update
