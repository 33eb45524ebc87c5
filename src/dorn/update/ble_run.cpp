/*
 * Drives a Bluetooth update up to the restarts. It reads both halves' image state, refuses to go
 * on when a battery is low and the keyboard is off the charger, and decides for each half whether
 * it needs writing. It then declares the update to the left half and writes and restarts each
 * needed half, the right first. BluetoothRun keeps the states, the computed statuses and the
 * declaration that later steps reuse, and records the session id and which halves restarted in the
 * caller's SessionHandle for finish_bluetooth_update and close_update_session.
 * update_over_bluetooth wraps one run.
 */
#include "dorn/update/ble_run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "dorn/ble/bluez.h"
#include "dorn/ble/select.h"
#include "dorn/core/device_table.h"
#include "dorn/core/listing.h"
#include "dorn/smp/img.h"
#include "dorn/update/ble_checks.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/text.h"

namespace dorn::update {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "dorn_update::ble";

// One run over Bluetooth, from the first image-state read to the hand-over to the restart checks.
// The helpers are members so that they share nothing with the other files of the library.
class BluetoothRun {
 public:
  // run_ borrows the same options and reporter as the fields, so the free helpers see the same
  // run.
  BluetoothRun(const UpdateOptions& options, ProgressReporter& reporter, const Bundle& bundle, SessionHandle& session)
      : run_{options, reporter}, options_(options), reporter_(reporter), bundle_(bundle), session_(session) {}

  std::expected<UpdateOutcome, ErrorChain> run();

 private:
  using Slots = std::vector<smp::ImageSlot>;

  // A half's reading counts from this percentage up, unless the keyboard is on the charger.
  static constexpr uint8_t kBatteryFloor = 30;
  // Images go into the spare slot of image 0 on either half.
  static constexpr uint32_t kUploadImage = 0;
  // Polls in a row on which the right half names an image other than the declared one.
  static constexpr int kForeignTagLimit = 3;
  // How often the wait for the right half says it is still waiting.
  static constexpr auto kWaitMarkEvery = 15s;

  std::optional<ble::Batteries> read_batteries();
  bool on_the_charger();
  std::expected<void, ErrorChain> check_batteries();
  ImageStatus status_of(Half half, const Slots& slots) const;
  void log_plan_entry(const HalfPlan& entry, const Slots& slots) const;
  std::expected<smp::DeclareRequest, ErrorChain> declaration() const;
  std::expected<void, ErrorChain> declare(const std::vector<HalfPlan>& plan);
  void log_declared(const smp::DeclareReply& reply, const std::vector<HalfPlan>& plan) const;
  std::expected<smp::SmpClient, ErrorChain> open_link(Half half, WaitKind wait);
  std::expected<void, ErrorChain> write_half(Half half);
  std::expected<void, ErrorChain> restart_half(Half half, smp::SmpClient& client, std::span<const uint8_t> hash);
  std::expected<void, ErrorChain> wait_for_right();
  std::expected<void, ErrorChain> poll_right(smp::SmpClient& client);

  std::span<const uint8_t> image_of(Half half) const {
    return half == Half::Left ? bundle_.left_image : bundle_.right_image;
  }
  ImageStatus computed(Half half) const { return half == Half::Left ? left_status_ : right_status_; }
  static uint8_t chip_of(Half half) { return half == Half::Left ? kChipLeft : kChipRight; }
  // Truncates toward zero: 1.9 s reads as 1.
  static int64_t whole_seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
  // A failure that concerns one half; the kind is left to the steps that know it.
  static ErrorChain for_half(Half half, ErrorChain error) {
    // The half is tagged but the kind stays empty.
    return tagged_error(Tagged{std::nullopt, half, std::move(error)});
  }
  static std::unexpected<ErrorChain> failed_for(Half half, ErrorChain error) {
    return std::unexpected(for_half(half, std::move(error)));
  }
  static std::string reading_text(const ble::BatterySlot& slot) {
    return slot.state == ble::BatterySlot::State::Level ? fmt::format("{}%", slot.level) : "unknown";
  }

  BleRunContext run_;
  const UpdateOptions& options_;
  ProgressReporter& reporter_;
  const Bundle& bundle_;
  SessionHandle& session_;
  // The states as first read; they are handed on unchanged in BleRunStart.
  Slots left_state_, right_state_;
  // The statuses against the bundle before any forcing; restart_half and BleRunStart read these
  // even when --force rewrote the plan.
  ImageStatus left_status_ = ImageStatus::Needed, right_status_ = ImageStatus::Needed;
  // Filled in by declare() and sent again unchanged by write_half and poll_right; poll_right
  // compares the right's tag against its rslot.
  smp::DeclareRequest declared_;
};

std::expected<UpdateOutcome, ErrorChain> BluetoothRun::run() {
  base::debug(kLog, "reading what is installed");
  reporter_.report(update_event::Step{StepKind::Connecting});
  auto left = read_half_image_state(run_, Half::Left, false);
  // A failed left read is tagged to the left, while a failed right read below is reported as the
  // halves' radio link being down.
  if (!left) return std::unexpected(for_half(Half::Left, std::move(left).error()));
  left_state_ = std::move(*left);
  reporter_.report(update_event::Step{StepKind::Reading});

  // The batteries are checked after the left read and before the right one, so a low battery stops
  // the run before anything is declared or written.
  if (auto batteries = check_batteries(); !batteries) return std::unexpected(std::move(batteries).error());

  auto right = read_half_image_state(run_, Half::Right, false);
  if (!right) return std::unexpected(radio_link_down(std::move(right).error()));
  right_state_ = std::move(*right);

  left_status_ = status_of(Half::Left, left_state_);
  right_status_ = status_of(Half::Right, right_state_);
  // The right comes before the left in the plan. This order drives the writes below and the
  // board's expected next step in log_declared.
  std::vector<HalfPlan> plan{{Half::Right, right_status_}, {Half::Left, left_status_}};
  // Forcing changes only the plan. left_status_ and right_status_ keep their computed values, so a
  // forced half that already runs the image is restarted without being marked for test.
  if (options_.force) plan = {{Half::Right, ImageStatus::Needed}, {Half::Left, ImageStatus::Needed}};
  for (const HalfPlan& entry : plan) log_plan_entry(entry, entry.half == Half::Left ? left_state_ : right_state_);

  const auto is = [](ImageStatus status) { return [status](const HalfPlan& e) { return e.status == status; }; };
  // The run is up to date only when both halves are Installed. An Unconfirmed half is declared but
  // not written: with the left Installed and the right Unconfirmed, the run declares, writes
  // nothing and goes straight to the restart checks.
  if (std::ranges::all_of(plan, is(ImageStatus::Installed))) return UpdateOutcome::UpToDate;
  if (std::ranges::any_of(plan, is(ImageStatus::Needed)))
    base::debug(kLog,
                "the keyboard cannot be typed on while this runs; each half shows its own progress on its status "
                "LEDs — green blinking fast while its image is written, green solid while it restarts and waits to "
                "be confirmed, then back to normal; red solid means that half's update was refused or aborted, red "
                "blinking slowly means the two halves are on different builds until this finishes; nothing is kept "
                "until it has proved itself, so a keyboard interrupted half-way gets its old firmware back on the "
                "next power cycle");

  // The declaration is sent even when no half needs writing.
  if (auto declared = declare(plan); !declared) return std::unexpected(std::move(declared).error());

  for (const HalfPlan& entry : plan) {
    if (entry.status != ImageStatus::Needed) continue;
    if (auto written = write_half(entry.half); !written) return std::unexpected(std::move(written).error());
  }

  // The start carries the statuses from before forcing, together with the states as first read.
  const BleRunStart start{left_status_, right_status_, left_state_, right_state_};
  return finish_bluetooth_update(run_, bundle_, start, session_);
}

// The three readings of the board as BlueZ shows them; none when it cannot be picked.
std::optional<ble::Batteries> BluetoothRun::read_batteries() {
  // Battery levels come from a fresh scan, apart from any SMP link.
  auto backend = ble::BluezBackend::open(*options_.clock);
  if (!backend) {
    base::debug(kLog, "could not read the battery levels: {}", ble::BleError(ble::BleError::NoAdapter{}).text());
    return std::nullopt;
  }
  auto boards = backend->scan();
  if (!boards) {
    base::debug(kLog, "could not read the battery levels: {}", boards.error().text());
    return std::nullopt;
  }
  auto board = ble::find_board(*boards, options_.query);
  backend->stop_discovery();
  if (!board) {
    base::debug(kLog, "could not read the battery levels: {}", board.error().text());
    return std::nullopt;
  }
  return board->battery;
}

// A Wireless Pellion on USB, whatever it runs, charges; a listing that fails says nothing.
bool BluetoothRun::on_the_charger() {
  // A failed listing counts as not charging, so the battery levels decide.
  auto listed = core::list_keyboards();
  if (!listed) return false;
  return std::ranges::any_of(*listed, [](const core::UsbDeviceInfo& d) {
    return d.model == static_cast<uint8_t>(core::KeyboardModel::WirelessPellion);
  });
}

std::expected<void, ErrorChain> BluetoothRun::check_batteries() {
  // Only slots in the Level state are compared below, so a reading that could not be taken never
  // blocks the update.
  const ble::Batteries batteries = read_batteries().value_or(ble::Batteries{});
  const bool charging = on_the_charger();
  // Index names for the three slots; the keyboard slot is left out of the log line but still
  // counts in the low check.
  enum { kKeyboard, kLeft, kRight };
  base::debug(kLog, "charge {}",
              fmt::format("left {} · right {}{}", reading_text(batteries[kLeft]), reading_text(batteries[kRight]),
                          charging ? " · on the charger" : ""));
  if (charging) return {};
  // With readings of 29% and 80% the run stops; 30% passes because the test is strictly below the
  // floor.
  const bool low = std::ranges::any_of(batteries, [](const ble::BatterySlot& slot) {
    return slot.state == ble::BatterySlot::State::Level && slot.level < kBatteryFloor;
  });
  if (!low) return {};
  // Tagged LowBattery with no half, since the message asks for both halves to be charged.
  return std::unexpected(tagged_error(Tagged{
      UpdateErrorKind{UpdateErrorKind::Tag::LowBattery, {}}, std::nullopt,
      error_from_message(fmt::format(
          "Batteries too low to update over Bluetooth. Charge both halves to at least {}%.", kBatteryFloor))}));
}

// Against the bundle: the first active slot carrying the image's stored hash, confirmed or not.
ImageStatus BluetoothRun::status_of(Half half, const Slots& slots) const {
  const auto hash = image_hash(image_of(half));
  // An image without a stored hash counts as Needed, so it gets written.
  if (!hash) return ImageStatus::Needed;
  // Only active slots count: a slot that holds the hash but is not active leaves the half Needed.
  auto it = std::ranges::find_if(slots, [&](const smp::ImageSlot& s) { return s.active && s.hash == *hash; });
  if (it == slots.end()) return ImageStatus::Needed;
  return it->confirmed ? ImageStatus::Installed : ImageStatus::Unconfirmed;
}

void BluetoothRun::log_plan_entry(const HalfPlan& entry, const Slots& slots) const {
  // The version is taken from the first active slot, whichever slot matched in status_of.
  auto active = std::ranges::find_if(slots, &smp::ImageSlot::active);
  const std::string version = active == slots.end()      ? "(nothing active)"
                              : active->version.empty() ? "(no version)"
                                                        : active->version;
  std::string_view what = entry.status == ImageStatus::Installed     ? "{} · already running this image"
                          : entry.status == ImageStatus::Unconfirmed ? "{} · running this image, not confirmed — will be kept"
                                                                     : "{} · will be updated";
  base::debug(kLog, "{:<5}  {}", half_text(entry.half), fmt::format(fmt::runtime(what), version));
}

std::expected<smp::DeclareRequest, ErrorChain> BluetoothRun::declaration() const {
  smp::DeclareRequest request;
  // Both halves are always declared, even when only one is written; a half with no digests fails
  // the whole declaration.
  for (Half half : {Half::Left, Half::Right}) {
    auto digests = image_digests(image_of(half));
    if (!digests)
      return std::unexpected(error_from_message(
          fmt::format("The bundle's {} image carries no hash to declare it by", half_text(half))));
    auto& slot = half == Half::Left ? request.lslot : request.rslot;
    auto& up = half == Half::Left ? request.lup : request.rup;
    slot.assign(digests->hash.begin(), digests->hash.end());
    up.assign(digests->sha256.begin(), digests->sha256.end());
  }
  request.ver = bundle_.name;
  // redo carries --force through to the board.
  request.redo = options_.force;
  return request;
}

std::expected<void, ErrorChain> BluetoothRun::declare(const std::vector<HalfPlan>& plan) {
  reporter_.report(update_event::Step{StepKind::Declaring});
  auto request = declaration();
  if (!request) return std::unexpected(std::move(request).error());
  declared_ = std::move(*request);

  auto client = open_link(Half::Left, WaitKind::ConnectingLeft);
  if (!client) return failed_for(Half::Left, std::move(client).error());
  auto reply = smp::declare_update(*client, declared_);
  if (!reply)
    return failed_for(Half::Left,
                            context_over_value(std::move(reply).error(), "Could not declare the update to the left half"));
  // The session id is stored once the update is declared, so the session can still be closed if a
  // later step fails.
  session_.id = reply->id;
  log_declared(*reply, plan);
  return {};
}

void BluetoothRun::log_declared(const smp::DeclareReply& reply, const std::vector<HalfPlan>& plan) const {
  std::string next;
  // The board's next-step codes as this run reads them; an unknown code logs its raw value.
  switch (reply.next) {
    case 0: next = "no update is declared"; break;
    case 1: next = "the right half is"; break;
    case 2: next = "the left half is"; break;
    case 3: next = "there is nothing"; break;
    default: next = fmt::format("a step this dorn does not know ({}) is", reply.next_raw); break;
  }
  base::debug(kLog, "declared {} to the keyboard (session {}); the board says {} next",
              bundle_.name.empty() ? "(no version)" : bundle_.name, reply.id, next);
  if (options_.force) base::debug(kLog, "asking for both halves to be written again, in the same order");
  if (!reply.rseen) base::debug(kLog, "the board cannot read the right half's image state at all");
  if (!reply.guard) base::debug(kLog, "this board is not enforcing declared updates: a development build");
  // A forced run asks the board to redo, so its next step is not compared with the plan.
  if (options_.force) return;
  const auto needed = [&](Half half) {
    return std::ranges::any_of(plan, [&](const HalfPlan& e) { return e.half == half && e.status == ImageStatus::Needed; });
  };
  // 1 if the right needs writing, else 2 if the left does, else 3. For example, right Installed
  // and left Needed gives 2. A mismatch only warns.
  const uint8_t planned = needed(Half::Right) ? 1 : needed(Half::Left) ? 2 : 3;
  if (reply.next == planned) return;
  base::warn(kLog, "this run planned {} first; the board says otherwise.",
             planned == 1 ? "the right half" : planned == 2 ? "the left half" : "nothing");
}

// The link to `half`, its opening shown as the wait `wait`.
std::expected<smp::SmpClient, ErrorChain> BluetoothRun::open_link(Half half, WaitKind wait) {
  reporter_.announce(wait);
  auto client = open_smp_link(options_, half);
  reporter_.end_wait();
  return client;
}

std::expected<void, ErrorChain> BluetoothRun::write_half(Half half) {
  const std::string_view h = half_text(half);
  const auto hash = image_hash(image_of(half));
  if (!hash)
    return failed_for(half, error_from_message(fmt::format("The bundle's {} image carries no hash to mark it by", h)));
  // The plan puts the right first, so when both halves are written, the left waits here until the
  // right runs again.
  if (half == Half::Left && session_.right_restarted) {
    if (auto back = wait_for_right(); !back) return std::unexpected(std::move(back).error());
  }
  const auto image = image_of(half);
  reporter_.report(update_event::Step{StepKind::Writing, half});
  base::debug(kLog, "{} half — upload ({} KiB)", half_debug(half), image.size() / 1024);
  // The left pause applies only before the left half is written.
  if (half == Half::Left) pause(*options_.clock, options_.left_pause);

  std::optional<smp::SmpClient> client;
  {
    auto left = open_link(Half::Left, WaitKind::ConnectingLeft);
    if (!left) return failed_for(half, std::move(left).error());
    auto reply = smp::declare_update(*left, declared_);
    if (!reply)
      return failed_for(half,
                              context_over_value(std::move(reply).error(), "Could not declare the update to the left half"));
    session_.id = reply->id;
    if (half == Half::Left) client.emplace(std::move(*left));
  }
  if (half == Half::Right) {
    auto right = open_link(Half::Right, WaitKind::ConnectingRight);
    if (!right) return failed_for(half, std::move(right).error());
    client.emplace(std::move(*right));
  }

  const uint8_t chip = chip_of(half);
  reporter_.report(update_event::ChipStarted{chip});
  auto uploaded = smp::upload_image(*client, kUploadImage, image, [&](const smp::UploadProgress& p) {
    const bool done = p.phase == smp::UploadProgress::Phase::Complete;
    // At Complete the byte counts are reported as 0 of 0.
    report_progress(reporter_.cell(), chip,
                    TransferCounts{done ? kTransferComplete : kTransferWriting, done ? 0 : p.bytes, done ? 0 : p.total});
  });
  // ChipFailed is reported only when the upload fails, not when the restart fails.
  if (!uploaded) {
    reporter_.report(update_event::ChipFailed{chip});
    return failed_for(half,
                            context_over_value(std::move(uploaded).error(), fmt::format("The {} half's upload failed", h)));
  }
  base::debug(kLog, "{} bytes written into the {} half's spare slot", image.size(), h);
  reporter_.report(update_event::Step{StepKind::Restarting, half});
  if (auto restarted = restart_half(half, *client, *hash); !restarted)
    return failed_for(half, std::move(restarted).error());
  (half == Half::Left ? session_.left_restarted : session_.right_restarted) = true;
  return {};
}

// A half that already ran this image is restarted as it is; any other is marked for test first.
std::expected<void, ErrorChain> BluetoothRun::restart_half(Half half, smp::SmpClient& client,
                                                          std::span<const uint8_t> hash) {
  const std::string_view h = half_text(half);
  // An Installed half already holds this image, so it is only reset. Any other half's image is
  // marked for test only (not confirmed) before the reset.
  if (computed(half) == ImageStatus::Installed) {
    base::debug(kLog, "{} already runs this exact image — nothing to swap, restarting it as it is", h);
  } else {
    auto marked = smp::set_image_state(client, hash, false);
    if (!marked)
      return std::unexpected(context_over_value(std::move(marked).error(),
                                                fmt::format("Could not mark the {} half's new image for test", h)));
    base::debug(kLog, "marked {} for test on the {} half", short_hash(hash), h);
    base::debug(kLog, "restarting the {} half", h);
  }
  auto reset = smp::reset_board(client);
  if (!reset)
    return std::unexpected(context_over_value(std::move(reset).error(), fmt::format("Could not restart the {} half", h)));
  return {};
}

// Before the left half is written: the right one, restarted, has to run again, on the declared image.
std::expected<void, ErrorChain> BluetoothRun::wait_for_right() {
  reporter_.report(update_event::Step{StepKind::WaitingForRight});
  reporter_.announce(WaitKind::RightRestart);
  // The restart delay comes before the first connect.
  pause(*options_.clock, options_.restart_delay);
  // The link goes to the left half, whose declaration replies report on the right.
  auto client = open_smp_link(options_, Half::Left);
  if (!client) return failed_for(Half::Right, std::move(client).error());
  // On failure the wait stays shown; update_over_bluetooth ends it.
  auto polled = poll_right(*client);
  if (!polled) return std::unexpected(std::move(polled).error());
  reporter_.end_wait();
  return {};
}

// The declaration again and again: the board's `next` moves on once the right half runs again.
std::expected<void, ErrorChain> BluetoothRun::poll_right(smp::SmpClient& first) {
  base::Clock& clock = *options_.clock;
  // The client is held as an optional so it can be dropped and reopened after a failed exchange.
  std::optional<smp::SmpClient> client(std::move(first));
  const auto start = clock.now();
  const auto deadline = base::deadline_or_stop(start, options_.restart_deadline);
  const int64_t limit = whole_seconds(options_.restart_deadline);
  auto mark = start;
  int foreign = 0;
  bool seen = false;
  // A tag matches when it is a prefix of the declared rslot: a 4-byte tag must equal rslot's first
  // 4 bytes.
  const auto matches_declared = [&](const std::vector<uint8_t>& tag) {
    return tag.size() <= declared_.rslot.size() && std::ranges::equal(tag, std::span(declared_.rslot).first(tag.size()));
  };
  for (;;) {
    auto reply = smp::declare_update(*client, declared_);
    // After a failed exchange the left link is reopened; if the reopen fails, the wait ends with
    // that error, tagged to the right.
    if (!reply) {
      base::debug(kLog, "the left stopped answering while waiting on the right: {}", reply.error().text());
      client.reset();
      auto again = open_smp_link(options_, Half::Left);
      if (!again) return failed_for(Half::Right, std::move(again).error());
      client.emplace(std::move(*again));
    } else {
      session_.id = reply->id;
      // Codes 2 and 3 mean the board expects the left next, or nothing, so the right is back.
      if (reply->next == 2 || reply->next == 3) {
        base::debug(kLog, "right: back after {} s, confirmed: {}", whole_seconds(clock.now() - start), reply->rdone);
        return {};
      }
      // Once the board has seen the right, this stays set, which picks the deadline message below.
      seen = seen || reply->rseen;
      // The count resets on a matching or absent tag, so only three foreign tags in a row end the
      // wait early.
      foreign = reply->rtag && !matches_declared(*reply->rtag) ? foreign + 1 : 0;
      if (foreign >= kForeignTagLimit) {
        base::debug(kLog, "right: back after {} s on its old image — the bootloader rejected the written one",
                    whole_seconds(clock.now() - start));
        return std::unexpected(rejected_by_right());
      }
    }
    const auto now = clock.now();
    if (now >= deadline) {
      // At the deadline, a foreign tag on the last reply still counts as rejection.
      if (foreign != 0) return std::unexpected(rejected_by_right());
      const std::string text =
          seen ? fmt::format("The right half did not switch to the new image within {} s.", limit)
               : fmt::format("The right half did not come back within {} s of its restart.", limit);
      return failed_for(Half::Right, error_from_message(text));
    }
    // A progress line at most every 15 s.
    if (now - mark >= kWaitMarkEvery) {
      mark = now;
      base::debug(kLog, "right: not back yet after {} s of {}", whole_seconds(now - start), limit);
    }
    // Failed exchanges also pause before the next attempt.
    pause(clock, options_.poll_interval);
  }
}

}  // namespace

ErrorChain radio_link_down(ErrorChain error) {
  return tagged_error(Tagged{UpdateErrorKind{UpdateErrorKind::Tag::RadioLinkDown, {}}, Half::Right,
                             context_error_static(std::move(error), "The halves' radio link is down")});
}

ErrorChain rejected_by_right() {
  return tagged_error(Tagged{UpdateErrorKind{UpdateErrorKind::Tag::Rejected, {}}, Half::Right,
                             error_from_message("the right half rejected the image: bad signature or corrupt file")});
}

std::expected<UpdateOutcome, ErrorChain> update_over_bluetooth(const UpdateOptions& options, ProgressReporter& reporter,
                                                              const Bundle& bundle, SessionHandle& session) {
  // The session belongs to the caller and outlives the run, so it can still be closed after a
  // failure.
  auto outcome = BluetoothRun(options, reporter, bundle, session).run();
  // A wait still showing when the run stops is over now.
  if (!outcome) reporter.end_wait();
  return outcome;
}

}  // namespace dorn::update
