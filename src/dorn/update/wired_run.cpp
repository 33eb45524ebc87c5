/*
 * Runs the cable update of both halves through the bridge once its two handles are open. run opens
 * an update session, then takes the right half and then the left: select, read the slots, upload
 * and mark for test unless the half already carries the bundle's image, and restart. It then ends
 * the session and reads what each half runs after its restart. When the reports show a problem,
 * revert opens a new session, restarts both halves so that MCUboot boots their previous images,
 * and reports which ones went back. Otherwise keep_both confirms each half not already kept. The
 * per-half records taken while writing feed both the build check and the revert check.
 */
#include "dorn/update/wired_run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "dorn/smp/img.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/probe.h"
#include "dorn/update/restart_checks.h"
#include "dorn/update/text.h"
#include "dorn/update/wired_confirm.h"
#include "dorn/update/wired_mark.h"
#include "dorn/wired/status.h"

namespace dorn::update {

namespace {

using namespace std::chrono_literals;
using wired::Request;

constexpr std::string_view kLog = "dorn_update::wired";
constexpr std::string_view kBridgeLog = "dorn_wired::emberlok";
// Counted as the session, the right half, the left half, and the two steps logged in come_back.
// step() prints the running count against this number.
constexpr int kSteps = 5;
constexpr int kSelectAttempts = 3;     // a half whose link closes on the first read is selected again
constexpr auto kSelectAgainAfter = 250ms;
constexpr uint32_t kUploadImage = 2;   // the image number the halves take an upload as

using Slots = std::vector<smp::ImageSlot>;

std::span<const uint8_t> image_of(const Bundle& bundle, Half half) {
  return half == Half::Left ? bundle.left_image : bundle.right_image;
}
uint16_t target_of(Half half) {
  return static_cast<uint16_t>(half == Half::Left ? wired::BridgeTarget::Left : wired::BridgeTarget::Right);
}
uint8_t chip_of(Half half) { return half == Half::Left ? kChipLeft : kChipRight; }

// Returns nullptr when the listing has no slot of that number, as with an empty listing.
const smp::ImageSlot* slot_numbered(const Slots& slots, uint32_t number) {
  auto it = std::ranges::find(slots, number, &smp::ImageSlot::slot);
  return it == slots.end() ? nullptr : &*it;
}

template <class T>
std::expected<T, ErrorChain> plain_failure(std::string text) {
  return std::unexpected(error_from_message(std::move(text)));
}

// Holds one update's state for the length of run(). It owns the two handles, but keeps bundle,
// options and reporter as references that must outlive it.
class CableRun {
 public:
  CableRun(EmberlokHandle data, EmberlokHandle control, const Bundle& bundle, const UpdateOptions& options,
           ProgressReporter& reporter)
      : data_(std::move(data)), control_(std::move(control)), bundle_(bundle), options_(options), reporter_(reporter) {}

  std::expected<UpdateOutcome, ErrorChain> run();

 private:
  // What the halves reported after their restart, right first.
  using Reports = std::vector<VerifyEntry>;
  // What a half step leaves behind.
  struct Taken {
    WrittenHalf record;
    // True when the half was written, or when it already carries the bundle's image on a boot not
    // yet confirmed.
    bool needs_confirming = false;
  };

  void step(std::string_view text) { base::debug(kLog, "step {}/{}: {}", ++steps_, kSteps, text); }
  std::expected<Taken, ErrorChain> take_half(Half half);
  std::expected<Slots, ErrorChain> select_and_read(Half half, std::optional<smp::SmpClient>& client);
  std::expected<void, ErrorChain> write_half(Half half, smp::SmpClient& client, const Slots& before,
                                             std::span<const uint8_t> hash, Slots& after);
  std::expected<void, ErrorChain> downgrade_check(Half half, const Slots& slots);
  Reports come_back();
  std::optional<std::vector<std::string>> problems_of(const Reports& reports) const;
  std::expected<void, ErrorChain> keep_both(const Reports& reports);
  ErrorChain revert(const Reports& reports, const std::vector<std::string>& problems);
  std::expected<void, ErrorChain> restart_for_revert();
  void end_session(std::string_view failure_log);
  std::optional<std::vector<uint8_t>> bundle_hash(Half half) const { return image_hash(image_of(bundle_, half)); }

  EmberlokHandle data_;
  EmberlokHandle control_;
  const Bundle& bundle_;
  const UpdateOptions& options_;
  ProgressReporter& reporter_;
  // The status from the first session; its max_payload sizes every SMP client used while writing.
  wired::Status status_;
  int steps_ = 0;
  // One record per half taken, right first, each with the hash slot 0 held before writing. Read by
  // problems_of and by revert.
  std::vector<WrittenHalf> written_;
};

std::expected<UpdateOutcome, ErrorChain> CableRun::run() {
  step("Opening a session on both halves");
  reporter_.report(update_event::Step{StepKind::OpeningSession});
  // Both halves are held before the session opens; restart_for_revert does the same for its own
  // session.
  control_.hold(kLeftHeld | kRightHeld);
  auto opened = open_update_session(options_.open_timeout, reporter_, control_);
  if (!opened) return std::unexpected(std::move(opened).error());
  status_ = *opened;
  base::debug(kLog, "session active: TRRS {} kHz, {} bytes per message, pipe v{}, left {}, right {}", status_.i2c_khz,
              status_.max_payload, status_.proto_version, half_state_words(status_.left_state),
              half_state_words(status_.right_state));

  bool needs_confirming = false;
  // The first failure ends the run, tagged with its half. A failure on the right half leaves the
  // left half untouched.
  for (Half half : {Half::Right, Half::Left}) {
    auto taken = take_half(half);
    if (!taken) return std::unexpected(tag_with_half(half, std::move(taken).error()));
    needs_confirming = needs_confirming || taken->needs_confirming;
    written_.push_back(std::move(taken->record));
  }
  // When neither half needs anything, UpToDate is returned before the END request below is ever
  // sent.
  if (!needs_confirming) {
    base::debug(kLog, "neither half needed writing or confirming");
    return UpdateOutcome::UpToDate;
  }
  // A failed END is only logged, so the run still goes on to wait for the halves.
  end_session("could not end the write session before confirming: {}");

  const Reports reports = come_back();
  const auto problems = problems_of(reports);
  // revert always yields an error, so a revert ends the run failed even when both halves went
  // back.
  std::expected<void, ErrorChain> ended =
      problems ? std::expected<void, ErrorChain>(std::unexpected(revert(reports, *problems))) : keep_both(reports);
  // The wait display is ended on both branches before the result is returned.
  reporter_.end_wait();
  if (!ended) return std::unexpected(std::move(ended).error());
  reporter_.report(update_event::Step{StepKind::Confirmed});
  return UpdateOutcome::Flashed;
}

// What each half runs after its restart, right first.
CableRun::Reports CableRun::come_back() {
  step("Waiting for both halves to come back on the new firmware");
  step("Checking both halves came out on the bundle's version");
  reporter_.report(update_event::Step{StepKind::Verifying});
  if (options_.restart_wait > 0ns) reporter_.announce(WaitKind::HalvesRestart);
  // Both halves' reads are given this one start time, taken before the right half is read.
  const auto start = control_.clock().now();
  Reports reports;
  for (Half half : {Half::Right, Half::Left}) {
    // A missing bundle hash becomes an empty expected hash here rather than an error.
    const auto expected = bundle_hash(half).value_or(std::vector<uint8_t>{});
    reports.push_back({half, read_running(control_, half, expected, start, options_.restart_wait)});
    if (const auto* w = std::get_if<running_report::Written>(&reports.back().report))
      base::debug(kLog, "{}: running {} and keeping it", half_text(half), short_hash(w->hash));
  }
  return reports;
}

// The sentences of the halves that did not come back on the written image, and of the builds when
// they differ; none when both are right.
std::optional<std::vector<std::string>> CableRun::problems_of(const Reports& reports) const {
  // Works on a copy so that written_ stays as the write steps left it for revert. Reported hashes
  // come from every report except a Problem, and only when not empty.
  std::vector<WrittenHalf> records = written_;
  for (WrittenHalf& record : records) {
    auto it = std::ranges::find(reports, record.half, &VerifyEntry::half);
    if (it == reports.end()) continue;
    std::visit(
        [&]<class R>(const R& r) {
          if constexpr (!std::is_same_v<R, running_report::Problem>)
            if (!r.hash.empty()) record.reported_hash = r.hash;
        },
        it->report);
  }
  std::optional<std::string> mismatch;
  // A failed build check becomes one extra sentence for collect_problems, alongside the halves'
  // own.
  if (auto builds = check_builds(bundle_, records); !builds) mismatch = full_text(builds.error());
  return collect_problems(reports, mismatch);
}

// Select the half, read its slots, write it when it needs it, mark it, let it go.
std::expected<CableRun::Taken, ErrorChain> CableRun::take_half(Half half) {
  step(fmt::format("{} half", half_debug(half)));
  reporter_.report(update_event::Step{StepKind::Writing, half});
  const auto h = half_text(half);
  const auto hash = bundle_hash(half);
  // Without the bundle's hash the half is never selected.
  if (!hash) return plain_failure<Taken>(fmt::format("The bundle's {} image carries no hash to check it by", h));

  std::optional<smp::SmpClient> client;
  auto slots = select_and_read(half, client);
  if (!slots) return std::unexpected(std::move(slots).error());
  if (slots->empty()) base::debug(kLog, "it reports no slots at all");
  for (const auto& slot : *slots) {
    if (slot.hash.empty())
      base::debug(kLog, "slot {} is empty or unverifiable", slot.slot);
    else
      base::debug(kLog, "{}", slot_carries_text(slot));
  }
  Taken taken;
  taken.record.half = half;
  // Slot 0 is taken as the running image; its hash becomes the previous hash that revert later
  // expects back.
  const smp::ImageSlot* running = slot_numbered(*slots, 0);
  if (running) taken.record.previous_hash = running->hash;

  // `last` starts as the first listing and is replaced by the read-back listing when the half is
  // written. The version below therefore comes from whichever listing holds the bundle's hash.
  Slots last = *slots;
  // Skipping needs the running hash to equal the bundle's with force off; with force, even an
  // identical image is written again.
  if (running && std::ranges::equal(running->hash, *hash) && !options_.force) {
    base::debug(kLog, "{}: already carrying this image, not written again", h);
    if (!running->confirmed) {
      base::debug(kLog, "{}: it is carrying that image on a boot nothing has kept", h);
      taken.needs_confirming = true;
    }
  } else {
    // `client` is engaged here, because select_and_read returns slots only after emplacing it.
    if (auto written = write_half(half, *client, *slots, *hash, last); !written)
      return std::unexpected(std::move(written).error());
    taken.needs_confirming = true;
  }

  // The half is restarted whether or not it was written, even when it needs nothing.
  if (auto restarted = restart_half(control_, *client, half); !restarted)
    return std::unexpected(std::move(restarted).error());
  auto carrying = std::ranges::find_if(last, [&](const auto& s) { return std::ranges::equal(s.hash, *hash); });
  if (carrying != last.end()) taken.record.version = carrying->version;
  return taken;
}

// SELECT, a resync newline and a first image-state read; a link that closes on that read is
// selected again a couple of times before the half counts as unreachable.
std::expected<Slots, ErrorChain> CableRun::select_and_read(Half half, std::optional<smp::SmpClient>& client) {
  const auto h = half_text(half);
  const auto target = target_of(half);
  // A link that closes on reads 1 and 2 is reselected after 250 ms each time. A third close, or
  // any other error, fails, so there are at most three reads.
  for (int attempt = 1;; ++attempt) {
    base::debug(kBridgeLog, "SELECT {}", h);
    // A failed SELECT fails at once without retrying, while a failed resync newline below is only
    // logged.
    if (auto selected = control_.bridge().control_out(code(Request::Select), target); !selected)
      return std::unexpected(
          context_over_value(std::move(selected).error(), fmt::format("Could not point the bridge at the {} half", h)));
    const uint8_t newline[] = {'\n'};
    if (auto resync = control_.bridge().send_to_target(static_cast<wired::BridgeTarget>(target), newline); !resync)
      base::debug(kLog, "could not send the {} half a resync newline: {}", h, resync.error().text());
    // A fresh client for each attempt, sized from the first session's payload limit.
    client.emplace(half_smp_client(data_, half, wired::payload_limit(status_.max_payload), options_.reply_timeout));
    auto slots = smp::read_image_state(*client);
    if (slots) return std::move(*slots);
    const auto* transport = slots.error().get<smp::SmpError::Transport>();
    if (transport && transport->error.is<smp::LinkError::Closed>() && attempt < kSelectAttempts) {
      base::debug(kLog, "{}: link closed on the first read, selecting again ({})", h, attempt);
      control_.clock().sleep_for(kSelectAgainAfter);
      client.reset();
      continue;
    }
    return std::unexpected(
        context_over_value(std::move(slots).error(), fmt::format("Could not read the {} half's image state", h)));
  }
}

// No older image than the half runs, unless forced. Without a version on either side there is
// nothing to compare.
std::expected<void, ErrorChain> CableRun::downgrade_check(Half half, const Slots& slots) {
  const smp::ImageSlot* running = slot_numbered(slots, 0);
  // Forced runs and listings without slot 0 skip the check.
  if (options_.force || !running) return {};
  const auto carried = parse_version(running->version);
  const auto text = image_version(image_of(bundle_, half));
  if (!carried || !text) return {};
  const auto incoming = parse_version(*text);
  // Only a strictly older incoming version fails. With 2.1.0 running, a 2.0.5 bundle image fails
  // with a Downgrade error tagged with the half, while 2.1.0 passes.
  if (!incoming || !(*incoming < *carried)) return {};
  auto error = error_from_message(fmt::format("The bundle's {} image is v{}, older than the v{}.{}.{} that half carries.",
                                              half_text(half), *text, carried->major, carried->minor, carried->patch));
  return std::unexpected(tagged_error(Tagged{UpdateErrorKind{UpdateErrorKind::Tag::Downgrade, {}}, half, error}));
}

// Upload into the spare slot, check that the half took exactly the bundle's image, mark it for test.
std::expected<void, ErrorChain> CableRun::write_half(Half half, smp::SmpClient& client, const Slots& before,
                                                     std::span<const uint8_t> hash, Slots& after) {
  const auto h = half_text(half);
  if (auto allowed = downgrade_check(half, before); !allowed) return allowed;

  const auto image = image_of(bundle_, half);
  const uint8_t chip = chip_of(half);
  reporter_.report(update_event::ChipStarted{chip});
  // While writing, bytes and total are reported; on Complete both drop to 0 together with
  // kTransferComplete.
  auto uploaded = smp::upload_image(client, kUploadImage, image, [&](const smp::UploadProgress& p) {
    const bool done = p.phase == smp::UploadProgress::Phase::Complete;
    report_progress(reporter_.cell(), chip,
                    TransferCounts{done ? kTransferComplete : kTransferWriting, done ? 0 : p.bytes, done ? 0 : p.total});
  });
  // ChipFailed is reported only when the upload fails; later failures in this method do not report
  // it.
  if (!uploaded) {
    reporter_.report(update_event::ChipFailed{chip});
    return std::unexpected(
        context_over_value(std::move(uploaded).error(), fmt::format("The {} half's upload failed", h)));
  }

  auto slots = smp::read_image_state(client);
  if (!slots)
    return std::unexpected(
        context_over_value(std::move(slots).error(), fmt::format("Could not read the {} half's image state back", h)));
  // `after` is filled before the checks below, so the caller holds the read-back listing even when
  // a check fails.
  after = std::move(*slots);
  const smp::ImageSlot* spare = slot_numbered(after, 1);
  // A missing spare slot, or one with no hash, counts as the half rejecting the image. A hash that
  // differs from the bundle's is a separate, plain failure.
  if (!spare || spare->hash.empty())
    return std::unexpected(tagged_error(
        Tagged{UpdateErrorKind{UpdateErrorKind::Tag::Rejected, {}}, half,
               error_from_message(fmt::format("the {} half rejected the image: bad signature or corrupt file", h))}));
  if (!std::ranges::equal(spare->hash, hash))
    return plain_failure<void>(fmt::format("The {} half received {} instead of {}.", h, short_hash(spare->hash), short_hash(hash)));

  const auto limit = wired::payload_limit(status_.max_payload);
  if (auto marked = mark_for_test(control_, data_, half, client, hash, limit, options_.reply_timeout); !marked)
    return marked;
  base::debug(kLog, "{}: {} bytes written, spare slot now carries {}", h, image.size(), short_hash(hash));
  return {};
}

// Both halves came back on the bundle's build: make each keep it, unless it already does.
std::expected<void, ErrorChain> CableRun::keep_both(const Reports& reports) {
  reporter_.report(update_event::Step{StepKind::Confirming});
  if (reporter_.notice_showing) reporter_.announce(WaitKind::Confirming);
  // Reports come in come_back's order, right first. A half reported on the written image and
  // already confirmed is skipped, and the first failure stops before the other half.
  for (const auto& [half, report] : reports) {
    const auto* w = std::get_if<running_report::Written>(&report);
    if (w && w->confirmed) continue;
    const auto hash = bundle_hash(half);
    if (!hash) return plain_failure<void>(fmt::format("The bundle's {} image carries no hash", half_text(half)));
    if (auto kept = keep_half(control_, half, *hash); !kept) return kept;
  }
  return {};
}

void CableRun::end_session(std::string_view failure_log) {
  base::debug(kBridgeLog, "END");
  // END goes out with value 0. A failure is only logged through the caller's format, which needs
  // exactly one {} for the error text.
  if (auto ended = control_.bridge().control_out(code(Request::End), 0); !ended)
    base::debug(kLog, fmt::runtime(failure_log), ended.error().text());
}

// A new session, then each half restarted without its new image kept, so that MCUboot boots its
// previous one.
std::expected<void, ErrorChain> CableRun::restart_for_revert() {
  control_.hold(kLeftHeld | kRightHeld);
  auto opened = open_update_session(options_.open_timeout, reporter_, control_);
  if (!opened)
    return std::unexpected(context_error_static(std::move(opened).error(), "Could not re-open a session to restart the halves"));
  // The limit comes from this new session's status, not from status_.
  const auto limit = wired::payload_limit(opened->max_payload);
  for (Half half : {Half::Right, Half::Left}) {
    base::debug(kBridgeLog, "SELECT {}", half_text(half));
    if (auto selected = control_.bridge().control_out(code(Request::Select), target_of(half)); !selected)
      return std::unexpected(context_over_value(std::move(selected).error(),
                                                fmt::format("Could not point the bridge at the {} half", half_text(half))));
    auto client = half_smp_client(data_, half, limit, options_.reply_timeout);
    // A failed SELECT or restart on the right half returns before the left half is restarted.
    if (auto restarted = restart_half(control_, client, half); !restarted) return restarted;
  }
  return {};
}

// The halves came back wrong: restart them into their previous images and say which went back.
ErrorChain CableRun::revert(const Reports& reports, const std::vector<std::string>& problems) {
  reporter_.end_wait();
  reporter_.report(update_event::Step{StepKind::Reverting});
  for (const auto& [half, report] : reports)
    base::debug(kLog, "{}: {}", half_text(half), running_report_text(report, half));
  const std::string sentences = fmt::format("{}", fmt::join(problems, " "));

  if (auto restarted = restart_for_revert(); !restarted) {
    base::debug(kLog, "could not reopen a session to revert: {}", full_text(restarted.error()));
    // When the halves cannot be restarted, a half reported on the written image gets no failure
    // and every other half gets its report's text.
    std::vector<HalfConfirm> results;
    for (const auto& [half, report] : reports) {
      std::optional<ErrorChain> failure;
      if (!std::holds_alternative<running_report::Written>(report))
        failure = error_from_message(running_report_text(report, half));
      results.emplace_back(half, std::move(failure));
    }
    return not_confirmed_error(results, sentences);
  }
  end_session("could not end the session after restarting the halves: {}");

  const auto start = control_.clock().now();
  std::vector<RevertCheck> checks;
  for (Half half : {Half::Right, Half::Left}) {
    auto record = std::ranges::find(written_, half, &WrittenHalf::half);
    bool reverted = false;
    // A half with no record or no previous hash counts as not reverted, without being read.
    if (record != written_.end() && !record->previous_hash.empty()) {
      const auto report = read_running(control_, half, record->previous_hash, start, options_.restart_wait);
      const auto* w = std::get_if<running_report::Written>(&report);
      // Reverted only when the half answers on the written-image report with exactly its previous
      // hash.
      reverted = w && w->hash == record->previous_hash;
    }
    checks.push_back({half, reverted});
  }
  return revert_error(checks, sentences);
}

}  // namespace

// The run object lives only for this call, so the references it keeps need only outlive the call.
std::expected<UpdateOutcome, ErrorChain> run_cable_update(EmberlokHandle data, EmberlokHandle control,
                                                          const Bundle& bundle, const UpdateOptions& options,
                                                          ProgressReporter& reporter) {
  return CableRun(std::move(data), std::move(control), bundle, options, reporter).run();
}

}  // namespace dorn::update
