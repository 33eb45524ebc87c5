/*
 * Finishes a Bluetooth update of two halves once they have restarted. wait_for_half polls each
 * restarted half's image state on the run's clock until it comes back or a deadline passes, then
 * compares its active hash with the bundle's. If nothing is wrong, the halves not yet installed
 * are confirmed, right before left, each on fresh links with retries, and the session is closed.
 * Otherwise each reachable half is reset, right then left, and waited for again to check it runs
 * the image it had before. Every reporter announce is followed by an end_wait on each path out.
 */
#include "dorn/update/ble_checks.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/restart_checks.h"

namespace dorn::update {

namespace {

constexpr std::string_view kLog = "dorn_update::ble";
constexpr int kChecksConfirmAttempts = 3;

// Truncates toward zero, so 1.9 s reads as 1.
long long checks_whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string checks_version(std::string_view version) {
  return version.empty() ? "(no version)" : std::string(version);
}

// The hash stored in the bundle's image for the half, if it carries one.
std::optional<std::vector<uint8_t>> checks_bundle_hash(const Bundle& bundle, Half half) {
  return image_hash(half == Half::Left ? bundle.left_image : bundle.right_image);
}

// The hash of the half's first active slot; empty when none is active.
std::vector<uint8_t> checks_active_hash(std::span<const smp::ImageSlot> state) {
  auto active = std::ranges::find_if(state, &smp::ImageSlot::active);
  return active == state.end() ? std::vector<uint8_t>{} : active->hash;
}

// Indexes the two-element hash arrays by Half's underlying value, so Left and Right must convert
// to 0 and 1.
size_t checks_index(Half half) { return static_cast<size_t>(half); }

// "the right half is carrying …" for every half whose current hash is not its bundle image's, left
// first, joined; none when both match (a half whose image names no hash is never compared).
std::optional<std::string> checks_builds(const std::array<std::vector<uint8_t>, 2>& current, const Bundle& bundle) {
  std::vector<std::string> differing;
  for (Half half : {Half::Left, Half::Right}) {
    const auto expected = checks_bundle_hash(bundle, half);
    const auto& hash = current[checks_index(half)];
    // A half whose bundle image has no hash is skipped, and so is one whose current hash matches
    // byte for byte.
    if (!expected || std::ranges::equal(*expected, hash)) continue;
    differing.push_back(fmt::format("the {} half is carrying {}", half_text(half),
                                    hash.empty() ? std::string("nothing it would name") : short_hash(hash)));
  }
  if (differing.empty()) return std::nullopt;
  return fmt::format("The halves are on different builds: {}; the bundle is {}.", fmt::join(differing, ", "),
                     checks_version(bundle.name));
}

ErrorChain checks_with_half(ErrorChain error, Half half) {
  return tagged_error({std::nullopt, half, std::move(error)});
}

// Confirms the half's image with up to three attempts, each on a link of its own.
std::expected<void, ErrorChain> checks_confirm(const BleRunContext& run, Half half, std::span<const uint8_t> hash) {
  // Holds only the latest attempt's error; earlier failures are logged and dropped.
  ErrorChain last;
  for (int attempt = 1; attempt <= kChecksConfirmAttempts; ++attempt) {
    // The pause falls only between attempts, so three attempts wait twice.
    if (attempt > 1) pause(*run.options.clock, run.options.poll_interval);
    // A new link each attempt means a failure to connect counts as an attempt just like a refused
    // confirmation.
    auto client = open_smp_link(run.options, half);
    if (client) {
      auto confirmed = smp::set_image_state(*client, hash, true);
      if (confirmed) {
        base::debug(kLog, "{}: confirmed", half_text(half));
        return {};
      }
      last = error_from_value(std::move(confirmed).error());
    } else {
      last = std::move(client).error();
    }
    base::debug(kLog, "could not confirm the {} half (try {}): {}", half_text(half), attempt, full_text(last));
  }
  // The error is first given the confirm_failed context and then tagged with the half.
  return std::unexpected(checks_with_half(confirm_failed(half, std::move(last)), half));
}

}  // namespace

RunningReport wait_for_half(const BleRunContext& run, Half half, std::span<const uint8_t> expected) {
  base::Clock& clock = *run.options.clock;
  // Waits the restart delay before the first read, and the clock starts only after that pause.
  pause(clock, run.options.restart_delay);
  const auto start = clock.now();
  const auto deadline = base::deadline_or_stop(start, run.options.restart_deadline);
  for (;;) {
    // Only a failed read is retried; any state read successfully returns at once.
    auto state = read_half_image_state(run, half, /*quiet=*/true);
    const auto waited = checks_whole_seconds(clock.now() - start);
    if (!state) {
      // The deadline is checked only after a failed read, so the half gets at least one read after
      // the restart delay.
      if (clock.now() >= deadline) {
        base::debug(kLog, "{} half never came back: {}", half_text(half), full_text(state.error()));
        return running_report::Problem{fmt::format("The {} half did not come back within {} s of its restart.",
                                                   half_text(half),
                                                   checks_whole_seconds(run.options.restart_deadline))};
      }
      base::debug(kLog, "{} half not back yet after {} s: {}", half_text(half), waited, full_text(state.error()));
      pause(clock, run.options.poll_interval);
      continue;
    }
    auto active = std::ranges::find_if(*state, &smp::ImageSlot::active);
    // A half that answers with no active slot counts as Different, with no hash or version.
    if (active == state->end()) return running_report::Different{};
    if (std::ranges::equal(active->hash, expected)) {
      base::debug(kLog, "{}: back after {} s, running {} ({})", half_text(half), waited, short_hash(active->hash),
                  checks_version(active->version));
      // Written carries the slot's confirmed flag, which the confirm step uses to skip a half
      // already confirmed.
      return running_report::Written{std::move(active->hash), active->confirmed};
    }
    return running_report::Different{std::move(active->hash), std::move(active->version)};
  }
}

ErrorChain confirm_failed(Half half, ErrorChain error) {
  return context_error_static(std::move(error), fmt::format("Could not confirm the {} half's image", half_text(half)));
}

std::expected<UpdateOutcome, ErrorChain> finish_bluetooth_update(const BleRunContext& run, const Bundle& bundle,
                                                                const BleRunStart& start, SessionHandle& session) {
  ProgressReporter& reporter = run.reporter;
  base::Clock& clock = *run.options.clock;
  std::array<std::vector<uint8_t>, 2> current{checks_active_hash(start.left_state),
                                              checks_active_hash(start.right_state)};
  // Keeps the pre-update hashes so the revert can check each half returned to them.
  const auto before = current;
  std::vector<Half> verify;
  if (session.left_restarted) verify.push_back(Half::Left);
  if (session.right_restarted) verify.push_back(Half::Right);
  std::vector<Half> confirm;
  // Confirmation goes right first, for any half whose start status was not Installed.
  if (start.right != ImageStatus::Installed) confirm.push_back(Half::Right);
  if (start.left != ImageStatus::Installed) confirm.push_back(Half::Left);
  reporter.report(update_event::Step{StepKind::Verifying});

  std::vector<VerifyEntry> verified;
  for (Half half : verify) {
    reporter.announce(WaitKind::HalvesRestart);
    // With no bundle hash the expected hash is empty, so only a half whose active hash is also
    // empty can come back as Written.
    auto report = wait_for_half(run, half, checks_bundle_hash(bundle, half).value_or(std::vector<uint8_t>{}));
    reporter.end_wait();
    // A Problem report leaves the half's hash as it was at the start.
    if (const auto* written = std::get_if<running_report::Written>(&report)) current[checks_index(half)] = written->hash;
    if (const auto* other = std::get_if<running_report::Different>(&report)) current[checks_index(half)] = other->hash;
    verified.push_back({half, std::move(report)});
  }

  const auto problems = collect_problems(verified, checks_builds(current, bundle));
  // With problems but no restarted half there is nothing to revert, so the joined problems are
  // returned directly.
  if (problems && verify.empty()) return std::unexpected(error_from_message(fmt::format("{}", fmt::join(*problems, " "))));

  if (!problems) {
    if (!confirm.empty()) {
      reporter.report(update_event::Step{StepKind::Confirming});
      reporter.announce(WaitKind::Confirming);
      for (Half half : confirm) {
        auto entry = std::ranges::find(verified, half, &VerifyEntry::half);
        if (entry != verified.end()) {
          const auto* written = std::get_if<running_report::Written>(&entry->report);
          // A half seen running the image and already confirmed needs no confirmation request.
          if (written && written->confirmed) continue;
        }
        const auto hash = checks_bundle_hash(bundle, half);
        if (!hash) {
          reporter.end_wait();
          return std::unexpected(checks_with_half(
              error_from_message(fmt::format("The bundle's {} image carries no hash", half_text(half))), half));
        }
        if (auto confirmed = checks_confirm(run, half, *hash); !confirmed) {
          reporter.end_wait();
          return std::unexpected(std::move(confirmed).error());
        }
      }
    }
    // This is reached even when nothing needed confirming, and the session is closed only on
    // success.
    reporter.end_wait();
    reporter.report(update_event::Step{StepKind::Confirmed});
    close_update_session(run, session);
    return UpdateOutcome::Flashed;
  }

  // Restarted again without a confirmation, each half goes back to the image it ran before.
  reporter.end_wait();
  reporter.report(update_event::Step{StepKind::Reverting});
  // Halves are reset right then left, with the left pause after the right one.
  for (Half half : {Half::Right, Half::Left}) {
    auto entry = std::ranges::find(verified, half, &VerifyEntry::half);
    if (entry == verified.end()) continue;
    // A half that never came back is reported unreachable and is not reset.
    if (std::holds_alternative<running_report::Problem>(entry->report)) {
      reporter.report(update_event::Revert{half, {RevertResult::Kind::Unreachable, {}}});
      continue;
    }
    reporter.announce(half == Half::Left ? WaitKind::ConnectingLeft : WaitKind::ConnectingRight);
    auto client = open_smp_link(run.options, half);
    reporter.end_wait();
    // Restarting stands unless opening the link or the reset fails.
    RevertResult result{RevertResult::Kind::Restarting, {}};
    if (!client) {
      result = {RevertResult::Kind::Failed, full_text(client.error())};
    } else if (auto restarted = smp::reset_board(*client); !restarted) {
      result = {RevertResult::Kind::Failed, restarted.error().text()};
    }
    reporter.report(update_event::Revert{half, std::move(result)});
    if (half == Half::Right) pause(clock, run.options.left_pause);
  }
  std::vector<RevertCheck> results;
  for (Half half : verify) {
    reporter.announce(WaitKind::HalvesRestart);
    // Waiting against the old hash makes Written mean the half is back on its previous image.
    auto report = wait_for_half(run, half, before[checks_index(half)]);
    reporter.end_wait();
    results.push_back({half, std::holds_alternative<running_report::Written>(report)});
  }
  return std::unexpected(revert_error(results, fmt::format("{}", fmt::join(*problems, " "))));
}

}  // namespace dorn::update
