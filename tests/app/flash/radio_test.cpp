// Radio firmware offers and the radio preparation, against a local feed: when a keyboard's report
// gives an offer, how long the feed's answer is kept, what is emitted and logged, the offer
// commands, and flash_prepare_radio through the dispatcher with releases signed at test time.

#include <gtest/gtest.h>

#include <fstream>

#include "app/connection/device_map.h"
#include "app/flash/flash.h"
#include "app/flash/radio.h"
#include "app/common/settings.h"
#include "dorn/update/cloud.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/radio_download.h"
#include "dorn/update/release.h"
#include "sim/fake_service.h"
#include "sim/mcuboot_image.h"
#include "sim/radio_key.h"
#include "sim/radio_release.h"
#include "test_app.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using sim::HttpReply;
using Bytes = std::vector<uint8_t>;

// The release query's path on the local feed; SetUp points the radio state's feed at the service
// origin plus "/update/norvik", so replies registered at this path answer both the radio check and
// flash_prepare_radio.
constexpr std::string_view kReleasePath = "/update/norvik/io-norvik-wireless-pellion/pellion2/0.0.0";

// Builds a headless app holding only the states the radio code touches, with the feed on a local
// fake service and time on a manual clock, so each test decides what the feed answers and when a
// kept answer expires.
class Radio : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every event the app emits arrives here as a name and payload pair; offers() and the
    // flash-state checks drain the receiving end.
    auto [tx, rx] = base::channel<std::pair<std::string, std::string>>();
    sent = std::move(rx);
    app.emplace<EventTap>(std::move(tx));
    // Settings live in a file under the test's config dir, which lets TheOfferCommands read back
    // what dismiss_radio_offer wrote.
    app.emplace<SettingsStore>(t.config_dir() / "settings.json", Settings{});
    app.emplace<FlashRun>();
    app.emplace<RadioState>();
    auto& radio = app.state<RadioState>();
    radio.feed = feed->origin() + "/update/norvik";
    // The radio code reads time through this pointer, so only clock.advance moves it; that is what
    // lets the expiry checks below be stepped to the second.
    radio.clock = &clock;
    *radio.inner.lock() = RadioFields{};
  }

  // Registers the release JSON at kReleasePath; a later registration for the same path replaces
  // the earlier reply, which the tests rely on when they switch the feed from a failure to a
  // release. The default url and signature matter only to flash_prepare_radio, and RadioPrepare
  // serves its own.
  void release(std::string version, Json notes = nullptr, std::string url = "https://files.test/r.nrvb",
               std::string signature = "c2ln") {
    feed->on("GET", std::string(kReleasePath),
             HttpReply::json(Json{{"version", version}, {"notes", notes}, {"url", url}, {"signature", signature}}.dump()));
  }
  // Runs one radio check for device "ble:1"; the last argument becomes the offer's needs_cable,
  // and a right_tag of nullopt means the report carries no right-half tag.
  void check(std::string left_version, Bytes left_hash = {1, 2}, std::optional<Bytes> right_tag = std::nullopt,
             bool needs_cable = false) {
    run_radio_check(app, RadioReport{"ble:1", std::move(left_version), std::move(left_hash), std::move(right_tag),
                                     needs_cable});
  }
  // The "radio-offer" payloads sent since the last call.
  std::vector<std::string> offers() {
    std::vector<std::string> out;
    // Drains the channel without blocking; events of other names, such as flash-state, are thrown
    // away here, so a later drain will not see them.
    while (auto e = sent.try_recv())
      if (e->first == "radio-offer") out.push_back(e->second);
    return out;
  }
  // Returns a copy taken under the lock, so later comparisons do not hold the radio state's mutex.
  RadioFields fields() { return *app.state<RadioState>().inner.lock(); }
  // Dispatches a command with its JSON arguments through the app's dispatcher and blocks on the
  // response.
  framework::Response call(std::string command, std::string_view args = "{}") {
    return testing::invoke(app, std::move(command), args).get();
  }

  // t must stay declared before app, whose initializer calls t.app().
  std::unique_ptr<sim::FakeService> feed = sim::FakeService::start();
  base::ManualClock clock;
  testing::TestApp t;
  framework::App app = t.app();
  base::Receiver<std::pair<std::string, std::string>> sent;
};

// Each case is one report against one release, starting from the given prepared images and
// dismissal. offered means the offer is stored as last_offer and logged; emitted means the
// radio-offer event carries it, while false means the event still fires, with "null". Read
// together, the equal-version rows show the rule: with the released version prepared, there is no
// offer while the reported left hash and right tag are prefixes of the prepared hashes (an absent
// tag passes), and there is an offer once either differs or runs longer.
TEST_F(Radio, WhenAKeyboardIsOffered) {
  const PreparedRadio prepared{"2.1.0", {1, 2, 3, 4}, {9, 8, 7, 6}};
  struct Case {
    std::string name, release, left;
    // Images recorded by an earlier flash_prepare_radio; they count only when the report's version
    // equals the release and their own version matches it too, as the "2.0.9" row shows.
    std::optional<PreparedRadio> prepared;
    Bytes left_hash;
    std::optional<Bytes> right_tag;
    // A version stored through dismiss_radio before the check; it silences the event only when it
    // equals the release exactly, as the "2.1" row shows.
    std::optional<std::string> dismissed;
    bool offered, emitted;
  } cases[] = {
      {"newer", "2.1.0", "2.0.0", std::nullopt, {1}, std::nullopt, std::nullopt, true, true},
      {"older", "2.0.0", "2.1.0", prepared, {5}, std::nullopt, std::nullopt, false, false},
      {"equal, nothing prepared", "2.1.0", "2.1.0", std::nullopt, {5}, Bytes{5}, std::nullopt, false, false},
      {"equal, the prepared images", "2.1.0", "2.1.0", prepared, {1, 2}, Bytes{9, 8, 7}, std::nullopt, false, false},
      {"equal, no right tag", "2.1.0", "2.1.0", prepared, {1, 2, 3, 4}, std::nullopt, std::nullopt, false, false},
      {"equal, empty hashes", "2.1.0", "2.1.0", prepared, {}, Bytes{}, std::nullopt, false, false},
      {"equal, another left image", "2.1.0", "2.1.0", prepared, {1, 3}, Bytes{9}, std::nullopt, true, true},
      {"equal, a left hash longer than the prepared", "2.1.0", "2.1.0", prepared, {1, 2, 3, 4, 5}, std::nullopt,
       std::nullopt, true, true},
      {"equal, another right image", "2.1.0", "2.1.0", prepared, {1, 2}, Bytes{9, 9}, std::nullopt, true, true},
      {"equal up to build metadata", "2.1.0+7", "2.1.0", prepared, {1, 3}, std::nullopt, std::nullopt, true, true},
      {"equal, another version prepared", "2.1.0", "2.1.0", PreparedRadio{"2.0.9", {7}, {7}}, {1}, Bytes{1},
       std::nullopt, false, false},
      {"unreadable left version", "2.1.0", "v2", std::nullopt, {1}, std::nullopt, std::nullopt, false, false},
      {"unreadable release", "latest", "2.0.0", std::nullopt, {1}, std::nullopt, std::nullopt, false, false},
      {"newer, dismissed", "2.1.0", "2.0.0", std::nullopt, {1}, std::nullopt, "2.1.0", true, false},
      {"newer, another version dismissed", "2.1.0", "2.0.0", std::nullopt, {1}, std::nullopt, "2.1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves this case's release; the fields are replaced right after, which also drops the feed
    // answer kept from the previous case, so the check asks the feed again even though the clock
    // never moves.
    release(c.release, "Fixes");
    *app.state<RadioState>().inner.lock() = RadioFields{.prepared = c.prepared};
    // The settings store is not reset between cases, so a dismissal carries into later ones; the
    // "2.1" row passes only because its dismissal replaces the "2.1.0" one stored before it.
    if (c.dismissed) (void)app.state<SettingsStore>().dismiss_radio(*c.dismissed);
    // Marks the log so entries_since sees only this case's entries.
    auto seq = testing::last_seq();
    check(c.left, c.left_hash, c.right_tag, true);

    // needs_cable is true because check is called with true; the notes come from the release
    // served above.
    const RadioOffer offer{"ble:1", c.release, "Fixes", true};
    EXPECT_EQ(fields().last_offer, c.offered ? std::optional(offer) : std::nullopt);
    const std::string shown = base::json::to_json(offer).dump();
    // Exactly one radio-offer event per check, whether or not an offer results.
    EXPECT_EQ(offers(), std::vector<std::string>{c.emitted ? shown : "null"});
    auto entries = testing::entries_since(seq, "corvane::update");
    // Dismissed offers are still stored and logged; only the event is silenced.
    ASSERT_EQ(entries.size(), c.offered ? 1u : 0u);
    if (c.offered) {
      EXPECT_EQ(entries[0].level, base::LogLevel::Info);
      EXPECT_EQ(entries[0].message, "Radio firmware " + c.release + " is available");
      EXPECT_EQ(entries[0].device, "ble:1");
      EXPECT_EQ(entries[0].detail, std::nullopt);
    }
  }
}

// Notes are trimmed before they reach the payload, and notes that trim to nothing are sent as
// null, the same as a release without notes.
TEST_F(Radio, TheOfferCarriesTrimmedNotesAndTheCableFlag) {
  struct Case {
    Json notes;
    std::string payload;
  } cases[] = {
      {"  Fixes pairing.\n", R"({"device_id":"ble:1","version":"2.1.0","notes":"Fixes pairing.","needs_cable":false})"},
      {" \n\t ", R"({"device_id":"ble:1","version":"2.1.0","notes":null,"needs_cable":false})"},
      {nullptr, R"({"device_id":"ble:1","version":"2.1.0","notes":null,"needs_cable":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes.dump());
    // The fields are cleared after serving, so each case queries the feed afresh instead of
    // reusing the previous case's release.
    release("2.1.0", c.notes);
    *app.state<RadioState>().inner.lock() = RadioFields{};
    check("2.0.0");
    EXPECT_EQ(offers(), std::vector<std::string>{c.payload});
  }
}

// Timings run from the request that produced the kept answer: the failure fetched at 0 s is asked
// again at 60+239+1 = 300 s, not at 299 s; the release fetched then is reused at 900 s and
// replaced at 900+3000 = 3900 s, exactly 3600 s after it was fetched.
TEST_F(Radio, TheFeedsAnswerIsKeptForAWhile) {
  // A failure: logged once, then left alone for five minutes.
  feed->on("GET", std::string(kReleasePath), HttpReply::status_only(500));
  auto seq = testing::last_seq();
  check("2.0.0");
  auto warned = testing::entries_since(seq, "corvane::update");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::LogLevel::Warn);
  EXPECT_EQ(warned[0].message, "Couldn't check for radio firmware");
  EXPECT_EQ(warned[0].detail, "The update server answered with HTTP 500.");
  // The failure is kept in the radio fields, which is what lets the next checks skip the feed.
  EXPECT_EQ(fields().check.kind, RadioCheck::Kind::Failed);
  // A failed check emits nothing, not even "null".
  EXPECT_TRUE(offers().empty());

  release("2.1.0");
  clock.advance(60s);
  check("2.0.0");
  // The feed now has a release, but the kept failure hides it until five minutes have passed.
  EXPECT_EQ(feed->request_count(), 1u);
  EXPECT_TRUE(offers().empty());
  clock.advance(239s);
  check("2.0.0");
  EXPECT_EQ(feed->request_count(), 1u) << "asked again before five minutes passed";
  clock.advance(1s);
  check("2.0.0");
  EXPECT_EQ(feed->request_count(), 2u);
  EXPECT_EQ(offers().size(), 1u);

  // A release: reused for an hour, also for another keyboard's report.
  clock.advance(600s);
  // The kept release is reused for a report that runs the released version: the event fires with
  // "null" and the stored offer is cleared.
  check("2.1.0");
  EXPECT_EQ(feed->request_count(), 2u);
  EXPECT_EQ(offers(), std::vector<std::string>{"null"});
  EXPECT_EQ(fields().last_offer, std::nullopt);
  // An HTTP 204 reply is recorded as NoRelease, not as a failure, and is kept for the release's
  // hour rather than the failure's five minutes.
  feed->on("GET", std::string(kReleasePath), HttpReply::status_only(204));
  clock.advance(3000s);
  check("2.0.0");
  EXPECT_EQ(feed->request_count(), 3u);
  EXPECT_EQ(fields().check.kind, RadioCheck::Kind::NoRelease);
  EXPECT_TRUE(offers().empty()) << "no release: nothing is emitted";

  // No release is kept for an hour too.
  clock.advance(3599s);
  // 3599 s after the 204 reply, the kept NoRelease still stands.
  check("2.0.0");
  EXPECT_EQ(feed->request_count(), 3u);
  EXPECT_TRUE(offers().empty());
}

// get_radio_offer answers with the current offer and last_radio_offer with the stored one; a
// dismissal clears only the first, and withdraw_radio_offer clears the stored one as well.
TEST_F(Radio, TheOfferCommands) {
  release("2.1.0", "Fixes");
  check("2.0.0", {1}, std::nullopt, true);
  const std::string offer = R"({"device_id":"ble:1","version":"2.1.0","notes":"Fixes","needs_cable":true})";
  (void)offers();
  // The check's own event has just been drained, so the calls below are judged only by what the
  // commands emit; before any dismissal both commands give the same offer.
  EXPECT_EQ(call("get_radio_offer"), (framework::Response{true, offer}));
  EXPECT_EQ(call("last_radio_offer"), (framework::Response{true, offer}));

  // A missing version and a non-string version are both refused with an error naming the field;
  // neither stores a dismissal nor emits anything.
  for (std::string_view bad : {"{}", R"({"version":2})"}) {
    auto r = call("dismiss_radio_offer", bad);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find("version"), std::string::npos) << r.json;
  }
  EXPECT_EQ(app.state<SettingsStore>().dismissed_radio(), std::nullopt);
  EXPECT_TRUE(offers().empty());

  // A valid dismissal answers null, emits a null offer and writes the version to the settings file
  // at once.
  EXPECT_EQ(call("dismiss_radio_offer", R"({"version":"2.1.0"})"), (framework::Response{true, "null"}));
  EXPECT_EQ(offers(), std::vector<std::string>{"null"});
  std::ifstream file(t.config_dir() / "settings.json");
  const auto written = Json::parse(file);
  EXPECT_EQ(written["dismissed_radio"], "2.1.0");
  EXPECT_EQ(call("get_radio_offer"), (framework::Response{true, "null"}));
  // The stored offer survives the dismissal; only the current one reads as null.
  EXPECT_EQ(call("last_radio_offer"), (framework::Response{true, offer}));

  // Withdrawing emits "null" and clears the stored offer too.
  withdraw_radio_offer(app);
  EXPECT_EQ(offers(), std::vector<std::string>{"null"});
  EXPECT_EQ(call("last_radio_offer"), (framework::Response{true, "null"}));
}

// flash_prepare_radio with the feed's release and its file on one local service.
class RadioPrepare : public Radio {
 protected:
  void SetUp() override {
    Radio::SetUp();
    // Both images are built for version {2, 1, 0} with 7 as the second argument, matching the
    // "v2.1.0+7" target names expected below; they differ only in the last argument.
    left = sim::mcuboot_image({2, 1, 0}, 7, 0x11);
    right = sim::mcuboot_image({2, 1, 0}, 7, 0x22);
  }
  // Serves `file` with the build's signature over `signed_bytes` (the file itself unless given).
  void publish(const Bytes& file, Json notes = "Fixes", std::optional<Bytes> signed_bytes = std::nullopt) {
    // Signs with the radio signing key in a scratch directory under the test home; signing other
    // bytes than those served gives a release whose signature cannot match the download.
    auto signature = sim::minisign_signature(t.home.path / "sign", signed_bytes.value_or(file), sim::radio_signing_key());
    ASSERT_TRUE(signature);
    release("2.1.0", notes, feed->origin() + "/files/r.nrvb", *signature);
    // The file is served by the same local service as the release, at the url the release names.
    feed->on("GET", "/files/r.nrvb", HttpReply::text(std::string(file.begin(), file.end()), 200,
                                                    "application/octet-stream"));
  }
  // Packs both images under the bundle name "pellion2-radio", which the prepared firmware reports
  // as its version.
  Bytes bundle() const { return sim::nrvb_bundle("pellion2-radio", left, right); }
  // Dereferences without a check, so it is used only on the images built in SetUp.
  Bytes hash(const Bytes& image) const { return *dorn::update::image_hash(image); }
  framework::Response prepare() { return call("flash_prepare_radio"); }

  Bytes left, right;
};

TEST_F(RadioPrepare, ARelease) {
  publish(bundle(), "  Fixes pairing.\n");
  auto seq = testing::last_seq();
  auto r = prepare();
  ASSERT_TRUE(r.ok) << r.json;
  // Targets are listed right half first, and the bundle's bytes is the sum of both image sizes.
  const std::string firmware = fmt::format(
      R"({{"format":"Bundle","source":{{"Radio":{{"version":"2.1.0"}}}},"targets":[)"
      R"({{"name":"Right half v2.1.0+7","bytes":{0}}},{{"name":"Left half v2.1.0+7","bytes":{0}}}],)"
      R"("bytes":{1},"version":"pellion2-radio"}})",
      right.size(), left.size() + right.size());
  EXPECT_EQ(r.json, fmt::format(R"({{"firmware":{},"version":"2.1.0","notes":"Fixes pairing."}})", firmware));

  // The last request the feed saw is the file download, which comes after the release query.
  const auto path = feed->requests().back();
  EXPECT_EQ(path.path, "/files/r.nrvb");
  EXPECT_EQ(path.header("user-agent"), "corvane/2.1.1");
  // These hashes are what WhenAKeyboardIsOffered compares a report's left hash and right tag
  // against.
  EXPECT_EQ(fields().prepared, (PreparedRadio{"2.1.0", hash(left), hash(right)}));
  auto f = app.state<FlashRun>().inner.lock();
  EXPECT_TRUE(std::holds_alternative<flash_state::SelectingFirmware>(f->state));
  // The window hears of the prepared firmware once, with the run's state as it now stands.
  std::vector<std::string> states;
  // Drains the channel directly because offers() would throw flash-state events away.
  while (auto e = sent.try_recv())
    if (e->first == "flash-state") states.push_back(e->second);
  // Compared with a snapshot built from the fields still held under the lock, so the single event
  // must match the run's present state, firmware and revision.
  EXPECT_EQ(states, std::vector<std::string>{base::json::to_text(FlashSnapshot{f->state, f->firmware, f->revision})});
  ASSERT_TRUE(f->prepared);
  EXPECT_TRUE(std::holds_alternative<PreparedFirmware::Bundle>(f->prepared->payload));
  auto entries = testing::entries_since(seq, "corvane::update");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::LogLevel::Info);
  EXPECT_EQ(entries[0].message, "Downloaded radio firmware 2.1.0");
}

// Each case presets the prepared radio images and a fresh flash run, serves the feed, then checks
// which records prepare replaced and the single log entry it left. The rows show the order of
// work: the download's signature is checked before anything is logged or kept; images without
// hashes still reach the flash run but leave the radio record alone; a running flash is refused
// only after the download has been logged and the radio record replaced.
TEST_F(RadioPrepare, WhatIsKeptWhenItFailsOrIsRefused) {
  const PreparedRadio before{"2.0.0", {1}, {2}};
  Bytes changed = bundle();
  // Flipping one bit of the last byte, while the signature covers the unchanged bundle, makes the
  // signature check fail.
  changed.back() ^= 1;
  // Two plain 64-byte images, the bundle for the "images without hashes" row.
  const Bytes unhashed = sim::nrvb_bundle("plain", Bytes(64, 0xAB), Bytes(64, 0xCD));
  struct Case {
    std::string name;
    std::function<void()> serve;
    bool busy;
    std::string answer;
    bool logged_download, prepared, replaced;
  } cases[] = {
      {"no release", [&] { feed->on("GET", std::string(kReleasePath), HttpReply::status_only(204)); }, false,
       "The update server has no radio firmware release for the Wireless Pellion.", false, false, false},
      {"a changed file", [&] { publish(changed, "Fixes", bundle()); }, false,
       "The download's signature does not match. Nothing was changed.", false, false, false},
      {"images without hashes", [&] { publish(unhashed); }, false, "", true, true, false},
      {"a running flash", [&] { publish(bundle()); }, true, "A flash is already running.", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the prepared record is reset and the clock never moves, yet each prepare sees the reply
    // served for its own case.
    app.state<RadioState>().inner.lock()->prepared = before;
    {
      auto f = app.state<FlashRun>().inner.lock();
      *f = FlashFields{};
      // A Flashing state is what makes prepare answer that a flash is already running.
      if (c.busy) f->state = flash_state::Flashing{DeviceInfo{}, dorn::core::FlashProgress{}};
    }
    c.serve();
    auto seq = testing::last_seq();
    auto r = prepare();
    // A refusal answers not ok with its message as a JSON string; the row with images without
    // hashes answers ok.
    EXPECT_EQ(r.ok, c.answer.empty()) << r.json;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.json, Json(c.answer).dump());
    }
    EXPECT_EQ(fields().prepared, c.replaced ? std::optional(PreparedRadio{"2.1.0", hash(left), hash(right)})
                                            : std::optional(before));
    EXPECT_EQ(app.state<FlashRun>().inner.lock()->prepared != nullptr, c.prepared);
    auto entries = testing::entries_since(seq, "corvane::update");
    // Every outcome leaves exactly one log entry; failures are warnings whose detail is the
    // refusal message.
    ASSERT_EQ(entries.size(), 1u);
    if (c.logged_download) {
      EXPECT_EQ(entries[0].message, "Downloaded radio firmware 2.1.0");
    } else {
      EXPECT_EQ(entries[0].level, base::LogLevel::Warn);
      EXPECT_EQ(entries[0].message, "Couldn't get the radio firmware");
      EXPECT_EQ(entries[0].detail, c.answer);
    }
  }
}

}  // namespace
}  // namespace corvane
