// The whole cable run against the Emberlok bridge model with an SMP board behind each half: what it
// writes, what it tells the flash run, which halves a failure leaves held, and how the halves'
// answers after their restart end it.
#include "dorn/update/wired_run.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "board_bridge_rig.h"
#include "dorn/update/text.h"

namespace {

using namespace std::chrono_literals;
using board_bridge_test::BoardBridgeRig;
using board_bridge_test::Bytes;
using board_bridge_test::hash_of;
using board_bridge_test::mcuboot_image;
using dorn::update::EmberlokHandle;
using dorn::update::Half;
using dorn::update::kLeftHeld;
using dorn::update::kRightHeld;
using dorn::update::UpdateOutcome;
using Tag = dorn::update::UpdateErrorKind::Tag;
namespace ev = dorn::update::update_event;

// Both halves' held flags together: the value a failure is expected to leave when neither half was
// let go.
constexpr uint16_t kBoth = kLeftHeld | kRightHeld;
// Used below as the status of scripted answers; the mismatch answer is paired with a hash so the
// half can report what it came back running.
constexpr uint8_t kMismatch = 2, kWriteFail = 4, kRunning = 5;  // a half's answer to CONFIRM

// Both images carry version 2.1.0 build 7 and differ only in the last argument to mcuboot_image,
// so each half's image has its own hash and a check against the wrong half's image would show.
dorn::update::Bundle bundle_of(std::string name = "2.1.0") {
  dorn::update::Bundle b;
  b.name = std::move(name);
  b.left_image = mcuboot_image({2, 1, 0}, 7, 0x11);
  b.right_image = mcuboot_image({2, 1, 0}, 7, 0x22);
  return b;
}

// The events as short words, uploads' progress once per run of equal words: "open", "write right",
// "chip 1", "writing 1", "complete 1", "failed 1", "verify", "wait 3", "over", "confirm",
// "confirmed", "revert".
std::vector<std::string> story(const std::vector<dorn::update::UpdateEvent>& events) {
  using dorn::update::StepKind;
  // Words are compared in order against each case's story, so a step that fires twice or in
  // another order fails the comparison.
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string word;
    if (const auto* s = std::get_if<ev::Step>(&e)) {
      switch (s->step) {
        case StepKind::OpeningSession: word = "open"; break;
        case StepKind::Writing: word = fmt::format("write {}", dorn::update::half_text(s->half)); break;
        case StepKind::Verifying: word = "verify"; break;
        case StepKind::Confirming: word = "confirm"; break;
        case StepKind::Confirmed: word = "confirmed"; break;
        case StepKind::Reverting: word = "revert"; break;
        // An unlisted step still gets a word of its own, so an unexpected step breaks the
        // comparison instead of vanishing.
        default: word = fmt::format("step {}", static_cast<int>(s->step));
      }
    } else if (const auto* w = std::get_if<ev::Wait>(&e)) {
      word = fmt::format("wait {}", static_cast<int>(w->wait));
    } else if (std::holds_alternative<ev::WaitOver>(e)) {
      word = "over";
    } else if (const auto* c = std::get_if<ev::ChipStarted>(&e)) {
      word = fmt::format("chip {}", c->chip);
    } else if (const auto* t = std::get_if<ev::Transfer>(&e)) {
      // Any phase other than kTransferComplete counts as progress, so all of a chip's in-between
      // phases read "writing N".
      word = fmt::format("{} {}", t->phase == dorn::update::kTransferComplete ? "complete" : "writing", t->chip);
    } else if (const auto* f = std::get_if<ev::ChipFailed>(&e)) {
      word = fmt::format("failed {}", f->chip);
    } else {
      // Events of any other kind share one word, which no expected story contains.
      word = "other";
    }
    // Only a repeated "writing" word is dropped: progress events 1, 1, then complete give "writing
    // 1", "complete 1", while two "wait 3" events in a row would both stay.
    if (out.empty() || out.back() != word || !word.starts_with("writing")) out.push_back(std::move(word));
  }
  return out;
}

// Defaults describe a success, so a run that returns an outcome compares equal to cases that
// expect "ok" with Tag::Other and no half.
struct Result {
  std::string text = "ok";  // the error's message
  Tag kind = Tag::Other;
  std::optional<Half> half;
  std::vector<Half> halves;
  std::optional<UpdateOutcome> outcome;
};

Result run(BoardBridgeRig& rig, EmberlokHandle& handle, const dorn::update::Bundle& bundle,
           const dorn::update::UpdateOptions& options) {
  auto r = dorn::update::run_cable_update(handle, handle, bundle, options, rig.reporter);
  // On success only the outcome is set; text, kind and half keep their defaults.
  if (r) return {.outcome = *r};
  const auto e = dorn::update::update_error_from(r.error());
  // On failure the outcome stays empty and the rest comes from the error's decoded form.
  return {e.message, e.kind.tag, e.half, e.kind.halves, std::nullopt};
}

// Counts the lines that contain the needle anywhere, rather than matching a whole line, so tests
// can check how many times a message was written.
size_t logged(std::string_view needle) {
  size_t n = 0;
  for (const auto& line : cable_test::log_lines("dorn_update::wired")) n += line.find(needle) != std::string::npos;
  return n;
}

// The halves' steps: what is written, what a failure says, what it leaves held.
TEST(RunCableUpdate, HalfSteps) {
  const auto bundle = bundle_of();
  const Bytes newer = mcuboot_image({3, 0, 0});
  const Bytes same_version = mcuboot_image({2, 1, 0}, 3, 0x33);
  // All 0xEE bytes: the run has no version to compare with and must still write over it.
  const Bytes unnamed(64, 0xEE);  // not an MCUboot image: it names no version
  struct Case {
    const char* name;
    std::function<void(BoardBridgeRig&)> setup;
    bool force;
    std::string result;               // "ok" or the message
    Tag kind;
    std::optional<UpdateOutcome> outcome;
    std::vector<int> uploads;         // finished uploads: right, left
    uint16_t held;
    std::vector<std::string> story;   // empty: not checked
    size_t reselects = 0;             // the right half selected again after its link closed
  };
  // Installs the bundle's own images as the running ones, confirmed or not as asked, so the run
  // finds both halves already up to date.
  auto runs_bundle = [&](bool confirmed) {
    return [&, confirmed](BoardBridgeRig& r) {
      r.right.install(0, bundle.right_image, confirmed);
      r.left.install(0, bundle.left_image, confirmed);
    };
  };
  // Captures the image by reference; this works because the images above are declared in the
  // test's scope and outlive every case.
  auto right_runs = [](const Bytes& image) { return [&image](BoardBridgeRig& r) { r.right.install(0, image); }; };
  // Each call sends the close event for target 2; one close is survived by selecting the right
  // half again, three end the run with the half taken as gone after two reselects.
  auto closes = [](int times) {
    return [times](BoardBridgeRig& r) {
      for (int i = 0; i < times; ++i) r.model.send_event(2, 7, 0);  // the right half's mailbox is gone
    };
  };
  const Case cases[] = {
      {"both written", [](auto&) {}, false, "ok", Tag::Other, UpdateOutcome::Flashed, {1, 1}, 0,
       {"open", "write right", "chip 1", "writing 1", "complete 1", "write left", "chip 0", "writing 0", "complete 0",
        "verify", "wait 3", "confirm", "wait 4", "over", "confirmed"}},
      {"nothing to write", runs_bundle(true), false, "ok", Tag::Other, UpdateOutcome::UpToDate, {0, 0}, 0,
       {"open", "write right", "write left"}},
      {"forced over the same image", runs_bundle(true), true, "ok", Tag::Other, UpdateOutcome::Flashed, {1, 1}, 0, {}},
      {"same version, another build", right_runs(same_version), false, "ok", Tag::Other, UpdateOutcome::Flashed,
       {1, 1}, 0, {}},
      {"running image names no version", right_runs(unnamed), false, "ok", Tag::Other, UpdateOutcome::Flashed, {1, 1},
       0, {}},
      {"downgrade", right_runs(newer), false,
       "The bundle's right image is v2.1.0+7, older than the v3.0.0 that half carries.", Tag::Downgrade, std::nullopt,
       {0, 0}, kBoth, {"open", "write right"}},
      {"downgrade forced", right_runs(newer), true, "ok", Tag::Other, UpdateOutcome::Flashed, {1, 1}, 0, {}},
      {"upload refused", [](auto& r) { r.right.set({{"reject", true}}); }, false,
       "The right half's upload failed: the board refused: image header is not MCUboot's (group 1, rc 8)", Tag::Other,
       std::nullopt, {0, 0}, kBoth, {"open", "write right", "chip 1", "writing 1", "failed 1"}},
      {"left upload refused", [](auto& r) { r.left.set({{"reject", true}}); }, false,
       "The left half's upload failed: the board refused: image header is not MCUboot's (group 1, rc 8)", Tag::Other,
       std::nullopt, {1, 0}, kLeftHeld, {}},
      {"image thrown away: rejected", [](auto& r) { r.right.set({{"drop_upload", true}}); }, false,
       "the right half rejected the image: bad signature or corrupt file", Tag::Rejected, std::nullopt, {1, 0}, kBoth,
       {"open", "write right", "chip 1", "writing 1", "complete 1"}},
      {"spare slot shows another image", [&](auto& r) { r.right.set({{"slot1_hash", std::string(64, 'a')}}); }, false,
       fmt::format("The right half received aaaaaaaa…aaaaaaaa instead of {}.",
                   dorn::update::short_hash(hash_of(bundle.right_image))),
       Tag::Other, std::nullopt, {1, 0}, kBoth, {}},
      {"link closes once: selected again", closes(1), false, "ok", Tag::Other, UpdateOutcome::Flashed, {1, 1}, 0, {}, 1},
      {"link closes three times: half gone", closes(3), false, "The right half stopped responding", Tag::HalfGone,
       std::nullopt, {0, 0}, kBoth, {"open", "write right"}, 2},
  };
  // Each case gets a fresh rig so boards' slots, settings and records never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardBridgeRig rig;
    // Setup runs before the handle is opened, so installed images and board settings are in place
    // when the run first asks the halves.
    c.setup(rig);
    EmberlokHandle handle = rig.open();
    dorn::update::UpdateOptions options;
    options.force = c.force;
    const auto r = run(rig, handle, bundle, options);
    EXPECT_EQ(r.text, c.result);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.kind, c.kind);
    // On failure the half named by the error is the one whose step failed: the left when only the
    // left is left held, the right otherwise.
    if (!r.outcome) {
      EXPECT_EQ(r.half, c.held == kLeftHeld ? Half::Left : Half::Right);  // the half whose step failed
    }
    // Upload records count finished uploads per board; a refused or failed upload leaves the count
    // at zero.
    EXPECT_EQ(static_cast<int>(rig.right.records()["uploads"].size()), c.uploads[0]);
    EXPECT_EQ(static_cast<int>(rig.left.records()["uploads"].size()), c.uploads[1]);
    EXPECT_EQ(handle.held(), c.held);
    // Counts the reselect line, which stays at zero unless the case closes the right half's link.
    EXPECT_EQ(logged("right: link closed on the first read, selecting again"), c.reselects);
    if (!c.story.empty()) {
      EXPECT_EQ(story(rig.events), c.story);
    }
    // END only before the halves are waited for.
    EXPECT_EQ(rig.model.session(), c.outcome == UpdateOutcome::Flashed ? sim::kSessionIdle : sim::kSessionActive);
    // Only the flashed cases finish both uploads, so only they are checked for the left half
    // marked in slot 1 and the right running the new image.
    if (c.uploads[0] && c.uploads[1]) {
      EXPECT_TRUE(board_bridge_test::marked_for_test(rig.left, 1));
      EXPECT_EQ(rig.right.running_hash(), hash_of(bundle.right_image));  // its reset booted the test image
    }
  }
}

// Nothing to write: both halves are still looked at and let go, and the session stays open.
TEST(RunCableUpdate, NothingToWriteStillRestartsBoth) {
  const auto bundle = bundle_of();
  BoardBridgeRig rig;
  // Installed with the default confirmed flag, which the run still reports as up to date.
  rig.right.install(0, bundle.right_image);
  rig.left.install(0, bundle.left_image);
  EmberlokHandle handle = rig.open();
  // Default options: no force, so equal images are left alone.
  ASSERT_EQ(run(rig, handle, bundle, {}).outcome, UpdateOutcome::UpToDate);
  // The right half's restart shows in its board state, the left half's as one reset of target 1 on
  // the model.
  EXPECT_EQ(rig.right.state()["restarts"], 1);
  EXPECT_EQ(rig.model.target_resets(1), 1);
  EXPECT_EQ(logged("neither half needed writing or confirming"), 1u);
  // Two lines, one per half, each prefixed with its half's name.
  EXPECT_EQ(logged(": already carrying this image, not written again"), 2u);
}

// After the restarts: the halves' answers to CONFIRM decide between keeping and reverting.
TEST(RunCableUpdate, AfterTheRestarts) {
  const auto bundle = bundle_of();
  // A hash neither half carries; its short form is the 77777777…77777777 seen in the expected
  // messages.
  const Bytes other(32, 0x77);
  struct Case {
    const char* name;
    std::vector<sim::ConfirmScript> answers;  // one per CONFIRM: come-back reads, then commits or revert reads
    std::vector<sim::BeginOutcome> begins;
    std::chrono::seconds restart_wait;
    std::string result;                       // "ok", or the start of the message
    Tag kind;
    std::optional<Half> half;
    std::vector<Half> halves;
    std::vector<std::string> story;           // from "verify" on
    uint16_t held = 0;
  };
  // A half answering that it is running but not yet kept; the cases repeat it before a default
  // answer to show a half that only later is kept.
  const sim::ConfirmScript running{.status = kRunning};
  // The empty hash marks a placeholder that is replaced with the right half's running hash before
  // the run, so the half appears to come back on its previous image.
  const sim::ConfirmScript old_right{.status = kMismatch, .hash = Bytes{}};  // filled below
  // A BEGIN that ends in fault 6; in begins of {{}, refused} the first BEGIN opens and the one the
  // revert needs is refused.
  const sim::BeginOutcome refused{0, sim::kSessionFault, 6};
  const Case cases[] = {
      {"back and kept already", {}, {}, 120s, "ok", Tag::Other, {}, {}, {"verify", "wait 3", "confirm", "wait 4", "over", "confirmed"}},
      {"back unconfirmed, then kept", {running, running, {}}, {}, 120s, "ok", Tag::Other, {}, {},
       {"verify", "wait 3", "confirm", "wait 4", "over", "confirmed"}},
      {"no restart wait: no notices", {running, running, {}}, {}, 0s, "ok", Tag::Other, {}, {},
       {"verify", "confirm", "confirmed"}},
      {"keep refused", {running, running, {.status = kWriteFail}}, {}, 120s,
       "The right half could not keep the new image.", Tag::Other, {}, {}, {"verify", "wait 3", "confirm", "wait 4", "over"}},
      {"back on the old image, reverted", {old_right, {}, {}}, {}, 120s,
       "Flashing failed and reverted to the previous firmware; The right half came back running ", Tag::Reverted, {},
       {}, {"verify", "wait 3", "over", "revert"}},
      {"back on the old image, not reverted", {old_right, {}, {.hash = other}, {}}, {}, 120s,
       "Flashing failed, the right side did not revert; The right half came back running ", Tag::NotReverted,
       Half::Right, {Half::Right}, {"verify", "wait 3", "over", "revert"}},
      {"reverting, the session does not open again", {old_right, {}}, {{}, refused}, 120s,
       "Flashing failed, the right side did not confirm.", Tag::NotConfirmed, Half::Right, {Half::Right},
       {"verify", "wait 3", "over", "revert"}, kBoth},
      {"both back, the builds differ, no session", {{.hash = other}, {.hash = other}}, {{}, refused}, 120s,
       "Flashing failed; The halves are on different builds: the right half is carrying 77777777…77777777, the left "
       "half is carrying 77777777…77777777, the bundle is 2.1.0.",
       Tag::NotConfirmed, {}, {}, {"verify", "wait 3", "over", "revert"}, kBoth},
  };
  // Copied, not taken by reference, because the placeholder hashes in the answers are filled in
  // per case.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    BoardBridgeRig rig;
    // Read before anything is written: the right half's image before the update, which a mismatch
    // answer then reports.
    const Bytes previous = rig.right.running_hash();
    for (auto& a : c.answers)
      if (a.hash && a.hash->empty()) a.hash = previous;
    rig.model.confirm_scripts(c.answers);
    // Without scripted begins the model's default BEGIN behaviour applies.
    if (!c.begins.empty()) rig.model.begin_outcomes(c.begins);
    EmberlokHandle handle = rig.open();
    dorn::update::UpdateOptions options;
    // With a zero restart wait no wait or over events are expected, as the third case shows.
    options.restart_wait = c.restart_wait;
    const auto r = run(rig, handle, bundle, options);
    // Prefix match, since the reverted messages go on to name the hash the half came back with.
    EXPECT_TRUE(r.text.starts_with(c.result)) << r.text;
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.half, c.half);
    EXPECT_EQ(r.halves, c.halves);
    auto events = story(rig.events);
    // Drops everything before the first "verify", so each story only covers what follows the
    // writing; a run that never verifies leaves an empty story.
    events.erase(events.begin(), std::ranges::find(events, "verify"));
    EXPECT_EQ(events, c.story);
    // Every path, failing or not, must have taken down any notice it showed.
    EXPECT_FALSE(rig.reporter.notice_showing);
    // Zero for most cases; both halves stay held only when the session could not be opened again.
    EXPECT_EQ(handle.held(), c.held);
  }
}

}  // namespace
