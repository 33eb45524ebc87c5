/*
 * Decides whether to offer a radio firmware update for a connected keyboard and publishes that
 * offer to the view. A RadioInfo connection event becomes a RadioReport, which
 * check_radio_firmware hands to a blocking task. run_radio_check reuses or refreshes the release
 * lookup cached in RadioState, compares the release with the report and any prepared release, then
 * stores and emits the offer. RadioState's inner fields are read and written under its lock, which
 * is released around the network lookup. The commands read the stored offer, hide a dismissed
 * version and record dismissals.
 */
#include "app/flash/radio.h"

#include <algorithm>

#include "app/connection/connection.h"
#include "app/common/config.h"
#include "app/common/settings.h"
#include "base/activity_log.h"
#include "base/log.h"
#include "base/utf8.h"
#include "dorn/update/cloud.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/radio_download.h"
#include "dorn/update/release.h"
#include "framework/runtime.h"

namespace corvane {

namespace {

constexpr std::string_view kUpdateActivity = "corvane::update";
// A failed lookup is not repeated for five minutes, a completed one is reused for an hour.
constexpr auto kRetryFailed = std::chrono::seconds(300);
constexpr auto kReuseFound = std::chrono::seconds(3600);

using Kind = RadioCheck::Kind;

// Empty `part` is a prefix of everything.
bool is_prefix(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return whole.size() >= part.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Whether the cached outcome is too old to use; a failure counts for less time than an answer.
bool stale(const RadioCheck& check, base::SteadyTime checked_at, base::SteadyTime now) {
  switch (check.kind) {
    case Kind::Never: return true;
    case Kind::Failed: return now - checked_at >= kRetryFailed;
    case Kind::NoRelease:
    case Kind::Found: return now - checked_at >= kReuseFound;
  }
  return true;
}

RadioCheck look_up_release(const RadioState& radio) {
  // A fetch error is logged and cached as Failed, and an empty answer as NoRelease. Notes are
  // trimmed, and notes made only of white space become none.
  auto client = dorn::update::check_client(radio.feed, kVersion, *radio.clock);
  auto release = dorn::update::fetch_radio_release(client);
  if (!release) {
    base::push_log_entry(base::LogLevel::Warn, kUpdateActivity, "Couldn't check for radio firmware",
                         dorn::update::full_text(release.error()));
    return RadioCheck{.kind = Kind::Failed, .version = {}, .notes = {}};
  }
  if (!*release) return RadioCheck{.kind = Kind::NoRelease, .version = {}, .notes = {}};
  std::optional<std::string> notes;
  if ((*release)->notes) {
    auto trimmed = base::trim_white_space(*(*release)->notes);
    if (!trimmed.empty()) notes = std::string(trimmed);
  }
  return RadioCheck{.kind = Kind::Found, .version = std::move((*release)->version), .notes = std::move(notes)};
}

// Both readable and neither newer than the other.
bool same_version(std::string_view a, std::string_view b) {
  auto newer = dorn::update::is_newer_version(a, b);
  auto older = dorn::update::is_newer_version(b, a);
  // is_newer_version returns no value for an unreadable version, and in that case the result is
  // false.
  return newer && older && !*newer && !*older;
}

// Offers when the release compares newer than the left half's version and never when it compares
// older. If either version cannot be compared, nothing is offered.
bool offers(const RadioCheck& release, const RadioReport& report, const std::optional<PreparedRadio>& prepared) {
  auto newer = dorn::update::is_newer_version(release.version, report.left_version);
  auto older = dorn::update::is_newer_version(report.left_version, release.version);
  if (!newer || !older) return false;
  if (*newer) return true;
  if (*older) return false;
  // The same version: only other images than the prepared release's are worth writing again.
  if (!prepared || !same_version(prepared->version, release.version)) return false;
  // A reported hash matches when it is a prefix of the prepared one, e.g. 4 reported bytes equal
  // to the first 4 of a 32-byte prepared hash. An empty reported hash matches anything, and the
  // right half is compared only when it reported a tag.
  return !is_prefix(report.left_hash, prepared->left_hash) ||
         (report.right_tag && !is_prefix(*report.right_tag, prepared->right_hash));
}

}  // namespace

void run_radio_check(const framework::App& app, const RadioReport& report) {
  auto& radio = app.state<RadioState>();
  RadioCheck check;
  base::SteadyTime checked_at;
  {
    auto fields = radio.inner.lock();
    check = fields->check;
    checked_at = fields->checked_at;
  }
  if (stale(check, checked_at, radio.clock->now())) {
    check = look_up_release(radio);
    auto fields = radio.inner.lock();
    fields->check = check;
    fields->checked_at = radio.clock->now();
  }
  // Without a found release, the stored and emitted offer stay as they were.
  if (check.kind != Kind::Found) return;

  const auto prepared = radio.inner.lock()->prepared;
  const auto dismissed = app.state<SettingsStore>().dismissed_radio();
  std::optional<RadioOffer> offer;
  if (offers(check, report, prepared)) {
    offer = RadioOffer{report.device_id, check.version, check.notes, report.needs_cable};
    auto entry = base::new_log_entry(base::LogLevel::Info, kUpdateActivity,
                                     fmt::format("Radio firmware {} is available", check.version));
    entry.device = report.device_id;
    base::push_log_entry(std::move(entry));
  }
  // last_offer keeps the offer even when its version was dismissed, so last_radio_offer still
  // returns it. Only the emitted copy and get_radio_offer drop a version equal to the dismissed
  // one. When nothing is offered, null is stored and emitted.
  radio.inner.lock()->last_offer = offer;
  emit_radio_offer(app, offer && offer->version != dismissed ? offer : std::nullopt);
}

void check_radio_firmware(const framework::App& app, RadioReport report) {
  // Does nothing until setup_radio has placed RadioState. The check runs on a blocking task
  // because the lookup can wait on the network.
  if (!app.try_state<RadioState>()) return;
  framework::spawn_blocking([app, report = std::move(report)] { run_radio_check(app, report); });
}

void emit_radio_offer(const framework::App& app, const std::optional<RadioOffer>& offer) {
  send_event(app, "radio-offer", base::json::to_json(offer));
}

void withdraw_radio_offer(const framework::App& app) {
  // Clears the stored offer as well as the view's, so get_radio_offer and last_radio_offer both
  // return none afterwards.
  app.state<RadioState>().inner.lock()->last_offer.reset();
  emit_radio_offer(app, std::nullopt);
}

CommandRows radio_commands() {
  const State<RadioState> radio{"radio"};
  CommandRows rows;
  rows.push_back(command<std::optional<RadioOffer>>(
      "get_radio_offer", Pool::Main,
      [](RadioState& radio, SettingsStore& settings) {
        auto offer = radio.inner.lock()->last_offer;
        if (offer && offer->version == settings.dismissed_radio()) offer.reset();
        return offer;
      },
      radio, State<SettingsStore>{"settings"}));
  // Returns the stored offer without the dismissal filter that get_radio_offer applies.
  rows.push_back(command<std::optional<RadioOffer>>(
      "last_radio_offer", Pool::Main, [](RadioState& radio) { return radio.inner.lock()->last_offer; }, radio));
  rows.push_back(command<void>(
      "dismiss_radio_offer", Pool::Main,
      [](std::string version, const framework::App& app, SettingsStore& settings) {
        (void)settings.dismiss_radio(std::move(version));  // a failed save is logged; the dismissal holds
        // Emits no offer after a dismissal, whichever version was named.
        emit_radio_offer(app, std::nullopt);
        return std::expected<void, std::string>{};
      },
      Arg<std::string>{"version"}, AppRef{}, State<SettingsStore>{"settings"}));
  rows.push_back(command<RadioPrepareReply>("flash_prepare_radio", Pool::Blocking, flash_prepare_radio, AppRef{}));
  return rows;
}

EventRows radio_events() { return {event<std::optional<RadioOffer>>("radio-offer")}; }

namespace {

// Bundles are written over the cable only, so an offer to a keyboard on Bluetooth needs it.
RadioReport radio_report(const DeviceId& id, Transport transport, const cvn::transport::event::RadioInfo& info) {
  // Reads info.left unchecked, so the caller must pass a RadioInfo that has a left entry.
  RadioReport report{.device_id = id,
                     .left_version = info.left->version,
                     .left_hash = {info.left->hash.begin(), info.left->hash.end()},
                     .right_tag = std::nullopt,
                     .needs_cable = transport == Transport::Ble};
  if (info.right) report.right_tag.emplace(info.right->tag.begin(), info.right->tag.end());
  return report;
}

}  // namespace

void RadioState::connection_event(const framework::App& app, const SessionNews& news) {
  auto* info = std::get_if<cvn::transport::event::RadioInfo>(&news.event);
  // Only radio info attached to a keyboard is checked; all other session news is ignored.
  if (!info || !news.keyboard) return;
  if (!info->left)
    base::debug("corvane_lib::radio", "radio info without a left version: {}",
                base::json::dump_compact(base::json::to_json(news.event)));
  else
    check_radio_firmware(app, radio_report(*news.keyboard, news.transport, *info));
}

void setup_radio(const framework::App& app) { app.emplace<RadioState>(); }

}  // namespace corvane
