// The whole update over Bluetooth against the SMP board model behind BlueZ's stand-in (the left half
// on the published SMP service, the right half behind the board's relay): what it reads, what the
// batteries and the halves' states make it do, what it declares and writes, how it waits for the
// right half, and what it tells the flash run.
#include "dorn/update/ble_run.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ble_run_rig.h"
#include "dorn/update/text.h"

namespace {

using namespace std::chrono_literals;
using ble_run_test::BleRunRig;
using ble_run_test::Bytes;
using ble_run_test::hash_of;
using ble_run_test::Result;
using dorn::update::Half;
using dorn::update::SessionHandle;
using dorn::update::UpdateOutcome;
using Tag = dorn::update::UpdateErrorKind::Tag;

constexpr std::string_view kLowBattery =
    "Batteries too low to update over Bluetooth. Charge both halves to at least 30%.";
constexpr std::string_view kRejected = "the right half rejected the image: bad signature or corrupt file";

// The events up to the end of the battery check, and up to the end of the reads.
const std::vector<std::string> kReadLeft = {"Step Connecting", "Waiting 0", "WaitOver", "Step Reading"};
std::vector<std::string> read_both() {
  auto out = kReadLeft;
  out.insert(out.end(), {"Waiting 1", "WaitOver"});
  return out;
}

// Both halves already run the bundle's images, confirmed.
void runs_bundle(BleRunRig& r) {
  r.left().install(0, r.bundle.left_image);
  r.right().install(0, r.bundle.right_image);
}

// What the run reads, the batteries and the halves' states: where it stops, and what it left out.
TEST(UpdateOverBluetooth, BeforeTheWrites) {
  constexpr uint8_t kUnknown = 0xFF;  // a Battery Level that is no percentage
  struct Case {
    const char* name;
    sim::BatteryLevels batteries;
    std::function<void(BleRunRig&)> setup;
    std::string result;  // "ok" or the message
    Tag kind = Tag::Other;
    std::optional<Half> half;
    std::optional<UpdateOutcome> outcome;
    std::vector<std::string> story;  // empty: not checked
    std::string charge_line;         // empty: not checked
    size_t right_reads = 1;          // the right half's image-state reads
  };
  auto no_hash = [](Half half) {
    return [half](BleRunRig& r) {
      auto& image = half == Half::Left ? r.bundle.left_image : r.bundle.right_image;
      image = ble_run_test::image_without_hash();
    };
  };
  const auto declaring = [] {
    auto s = read_both();
    s.push_back("Step Declaring");
    return s;
  }();
  const Case cases[] = {
      {"30 % passes", {30, 30, 30}, runs_bundle, "ok", Tag::Other, {}, UpdateOutcome::UpToDate, read_both(),
       "charge left 30% · right 30%"},
      {"29 % on the right stops", {80, 80, 29}, runs_bundle, std::string(kLowBattery), Tag::LowBattery, {}, {},
       kReadLeft, "charge left 80% · right 29%", 0},
      {"the keyboard's own 29 % stops", {29, std::nullopt, std::nullopt}, runs_bundle, std::string(kLowBattery),
       Tag::LowBattery, {}, {}, kReadLeft, "charge left unknown · right unknown", 0},
      {"29 % on the charger passes", {29, 29, 29},
       [](BleRunRig& r) {
         runs_bundle(r);
         r.plug_keyboard();
       },
       "ok", Tag::Other, {}, UpdateOutcome::UpToDate, {}, "charge left 29% · right 29% · on the charger"},
      {"unreadable batteries pass", {kUnknown, kUnknown, kUnknown}, runs_bundle, "ok", Tag::Other, {},
       UpdateOutcome::UpToDate, {}, "charge left unknown · right unknown"},
      {"no left image hash to declare", {}, no_hash(Half::Left),
       "The bundle's left image carries no hash to declare it by", Tag::Other, {}, {}, declaring},
      {"no right image hash to declare", {}, no_hash(Half::Right),
       "The bundle's right image carries no hash to declare it by", Tag::Other, {}, {}, declaring},
      {"left half unreadable at the start",
       {},
       [](BleRunRig& r) { r.left().set({{"error", {{"group", 1}, {"id", 0}, {"form", "rc"}, {"rc", 6}}}}); },
       "Could not read the left half's image state: the board refused: bad state (group 1, rc 6)", Tag::Other,
       Half::Left, {}, {"Step Connecting", "Waiting 0", "WaitOver"}, "", 0},
      {"right half unreachable: radio link down", {}, [](BleRunRig& r) { r.cut_right_route(); },
       "The halves' radio link is down: Could not read the right half's image state: ", Tag::RadioLinkDown,
       Half::Right, {}, read_both()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleRunRig rig(c.batteries);
    c.setup(rig);
    const Result r = rig.run();
    EXPECT_TRUE(r.text.starts_with(c.result)) << r.text;
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.half, c.half);
    EXPECT_EQ(r.outcome, c.outcome);
    if (!c.story.empty()) {
      EXPECT_EQ(rig.story(), c.story);
    }
    if (!c.charge_line.empty()) {
      EXPECT_EQ(rig.logged(c.charge_line), 1u);
    }
    EXPECT_EQ(rig.image_state_reads(Half::Right), c.right_reads);
    // Nothing was declared, so there is no session to close.
    EXPECT_EQ(rig.declarations(), 0u);
    EXPECT_EQ(rig.session, SessionHandle{});
    EXPECT_EQ(rig.uploads(Half::Left) + rig.uploads(Half::Right), 0u);
  }
}

// Which halves are written, marked and restarted for what they run, and what the flash run is told.
TEST(UpdateOverBluetooth, Plans) {
  struct Case {
    const char* name;
    std::function<void(BleRunRig&)> setup;
    bool force;
    UpdateOutcome outcome;
    std::array<size_t, 2> uploads;   // right, left
    std::array<size_t, 2> restarts;  // right, left
    size_t marks;                    // image-state writes that mark for test
    size_t same_image_lines;         // "… already runs this exact image …"
    bool waits_for_right;
    std::vector<std::string> plan_lines;
  };
  const Case cases[] = {
      {"both installed: nothing declared", runs_bundle, false, UpdateOutcome::UpToDate, {0, 0}, {0, 0}, 0, 0, false,
       {"right  2.1.0.7 · already running this image", "left   2.1.0.7 · already running this image"}},
      {"left unconfirmed: only confirmed",
       [](BleRunRig& r) {
         runs_bundle(r);
         r.left().install(0, r.bundle.left_image, false);
       },
       false, UpdateOutcome::Flashed, {0, 0}, {0, 0}, 0, 0, false,
       {"right  2.1.0.7 · already running this image",
        "left   2.1.0.7 · running this image, not confirmed — will be kept"}},
      {"forced over installed halves: restarted as they are", runs_bundle, true, UpdateOutcome::Flashed, {1, 1},
       {1, 1}, 0, 2, true, {"right  2.1.0.7 · will be updated", "left   2.1.0.7 · will be updated"}},
      {"only the left needed: no wait for the right",
       [](BleRunRig& r) { r.right().install(0, r.bundle.right_image); }, false, UpdateOutcome::Flashed, {0, 1},
       {0, 1}, 1, 0, false, {}},
      {"both needed", [](BleRunRig&) {}, false, UpdateOutcome::Flashed, {1, 1}, {1, 1}, 2, 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleRunRig rig;
    c.setup(rig);
    rig.options.force = c.force;
    const Result r = rig.run();
    ASSERT_EQ(r.outcome, c.outcome) << r.text;
    EXPECT_EQ(rig.uploads(Half::Right), c.uploads[0]);
    EXPECT_EQ(rig.uploads(Half::Left), c.uploads[1]);
    EXPECT_EQ(rig.restarts(Half::Right), c.restarts[0]);
    EXPECT_EQ(rig.restarts(Half::Left), c.restarts[1]);
    EXPECT_EQ(rig.marks(), c.marks);
    EXPECT_EQ(rig.logged("already runs this exact image — nothing to swap, restarting it as it is"), c.same_image_lines);
    EXPECT_EQ(rig.told("Step WaitingForRight"), c.waits_for_right ? 1u : 0u);
    for (const auto& line : c.plan_lines) EXPECT_EQ(rig.logged(line), 1u) << line;
    // Whatever was written, both halves now keep the bundle's images.
    EXPECT_EQ(rig.right().running_hash(), hash_of(rig.bundle.right_image));
    EXPECT_EQ(rig.left().running_hash(), hash_of(rig.bundle.left_image));
    EXPECT_EQ(rig.declarations() > 0, c.outcome == UpdateOutcome::Flashed);
    EXPECT_EQ(rig.session.right_restarted, c.restarts[0] > 0);
    EXPECT_EQ(rig.session.left_restarted, c.restarts[1] > 0);
    EXPECT_EQ(rig.session.id.has_value(), c.outcome == UpdateOutcome::Flashed);
    EXPECT_EQ(rig.warnings(), 0u);
  }
}

// A run that writes both halves and succeeds tells the flash run this, in this order (the uploads'
// progress left out).
TEST(UpdateOverBluetooth, EventsOfBothHalvesWritten) {
  BleRunRig rig;
  const Result r = rig.run();
  ASSERT_EQ(r.outcome, UpdateOutcome::Flashed) << r.text;
  const std::vector<std::string> golden = {
      "Step Connecting", "Waiting 0", "WaitOver", "Step Reading", "Waiting 1", "WaitOver",
      "Step Declaring", "Waiting 0", "WaitOver",
      "Step Writing right", "Waiting 0", "WaitOver", "Waiting 1", "WaitOver", "UploadStart right",
      "Step Restarting right", "Step WaitingForRight", "Waiting 2", "WaitOver",
      "Step Writing left", "Waiting 0", "WaitOver", "UploadStart left", "Step Restarting left",
      "Step Verifying", "Waiting 3", "WaitOver", "Waiting 3", "WaitOver",
      "Step Confirming", "Waiting 4", "WaitOver", "Step Confirmed"};
  EXPECT_EQ(rig.story(), golden);
  // The uploads' progress went out as transfers of each half's chip, each ending complete.
  EXPECT_EQ(rig.transfers_completed(), (std::vector<uint8_t>{dorn::update::kChipRight, dorn::update::kChipLeft}));
  EXPECT_EQ(rig.logged(fmt::format("declared 2.1.0 to the keyboard (session {}); the board says the right half is next",
                                   *rig.session.id)),
            1u);
  EXPECT_EQ(rig.logged(fmt::format("marked {} for test on the right half", dorn::update::short_hash(hash_of(rig.bundle.right_image)))),
            1u);
  EXPECT_EQ(rig.logged(", confirmed: false"), 1u);
  // The left half is written a pause after the right half is found back: the declaration before its
  // upload comes that long after the poll that found the right half back.
  std::vector<int64_t> declared_at;
  for (const auto& q : rig.left().requests()) {
    if (q["group"] == 1 && q["id"] == 1 && q["op"] == 2) break;
    if (q["group"] == 67 && q["id"] == 0) declared_at.push_back(q["at"].get<int64_t>());
  }
  ASSERT_GE(declared_at.size(), 2u);
  EXPECT_GE(declared_at.back() - declared_at[declared_at.size() - 2],
            std::chrono::duration_cast<std::chrono::milliseconds>(rig.options.left_pause).count());
}

// The board's declaration answers and the wait for the right half after its restart.
TEST(UpdateOverBluetooth, WaitingForTheRightHalf) {
  struct Case {
    const char* name;
    std::function<void(BleRunRig&)> setup;
    std::string result;  // "ok" or the message
    Tag kind = Tag::Other;
    std::optional<Half> half;
    std::vector<std::string> lines;  // each logged once
    size_t declarations = 0;         // the first, the one before the right half's write, the polls
                                     // (and the one before the left half's): 0 not checked
  };
  const Case cases[] = {
      {"back on its old image three times: rejected", [](BleRunRig& r) { r.right().set({{"after_reset", "old"}}); },
       std::string(kRejected), Tag::Rejected, Half::Right,
       {"s on its old image — the bootloader rejected the written one"}, 5},
      {"two foreign tags, then the declared one: counted anew",
       [](BleRunRig& r) { r.right_tags_after_restart({"foreign", "foreign", "declared"}); }, "ok", Tag::Other, {},
       {"s, confirmed: true"}, 6},
      {"two foreign tags, then none: counted anew",
       [](BleRunRig& r) { r.right_tags_after_restart({"foreign", "foreign", "none", "foreign", "foreign", "declared"}); },
       "ok", Tag::Other, {}, {"s, confirmed: true"}, 9},
      {"one foreign tag, then the left half out of reach to the end: rejected",
       [](BleRunRig& r) { r.right_tags_after_restart({"foreign", "gone"}); }, std::string(kRejected), Tag::Rejected,
       Half::Right, {}},
      {"two foreign tags, then the left half out of reach to the end: rejected",
       [](BleRunRig& r) { r.right_tags_after_restart({"foreign", "foreign", "gone"}); }, std::string(kRejected),
       Tag::Rejected, Half::Right, {}},
      {"the left link lost while waiting, then the declared tag",
       [](BleRunRig& r) { r.right_tags_after_restart({"none", "lost", "declared"}); }, "ok", Tag::Other, {},
       {"the left stopped answering while waiting on the right", "s, confirmed: true"}},
      {"never back, never seen",
       [](BleRunRig& r) { r.right().set({{"after_reset", "never"}}); },
       "The right half did not come back within 180 s of its restart.", Tag::Other, Half::Right,
       {"right: not back yet after 15 s of 180"}},
      {"never on the new image, seen",
       [](BleRunRig& r) {
         r.right().set({{"after_reset", "never"}});
         r.left().set({{"rseen", true}});
       },
       "The right half did not switch to the new image within 180 s.", Tag::Other, Half::Right, {}},
      {"the board expects another half first: one warning",
       [](BleRunRig& r) { r.left().set({{"rtag", r.declared_tag()}}); }, "ok", Tag::Other, {},
       {"this run planned the right half first; the board says otherwise."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleRunRig rig;
    c.setup(rig);
    const Result r = rig.run();
    EXPECT_EQ(r.text, c.result);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.half, c.half);
    for (const auto& line : c.lines) EXPECT_EQ(rig.logged(line), 1u) << line;
    if (c.declarations) {
      EXPECT_EQ(rig.declarations(), c.declarations);
    }
    if (c.result != "ok") {
      // Stopped while waiting: the right half was restarted, the left never written, the notice ended.
      EXPECT_TRUE(rig.session.right_restarted);
      EXPECT_FALSE(rig.session.left_restarted);
      EXPECT_EQ(rig.uploads(Half::Left), 0u);
      EXPECT_EQ(rig.story().back(), "WaitOver");
    }
    EXPECT_EQ(rig.warnings(), c.name == std::string_view("the board expects another half first: one warning") ? 1u : 0u);
  }
}

// A refused declaration or upload stops the run with the half it concerns, the notice ended.
TEST(UpdateOverBluetooth, RefusalsWhileWriting) {
  struct Case {
    const char* name;
    std::function<void(BleRunRig&)> setup;
    std::string result;
    Half half;
    std::vector<std::string> story_end;
    bool right_restarted;
  };
  const Case cases[] = {
      {"the declaration before the right half's write finds the session timed out",
       [](BleRunRig& r) { r.left().set({{"expire", true}}); },
       "Could not declare the update to the left half: the board refused: the update session timed out (group 66, "
       "rc 14)",
       Half::Right, {"Step Writing right", "Waiting 0", "WaitOver"}, false},
      {"the right half refuses its upload", [](BleRunRig& r) { r.right().set({{"reject", true}}); },
       "The right half's upload failed: the board refused: ", Half::Right,
       {"Waiting 1", "WaitOver", "UploadStart right", "UploadFailed right"}, false},
      {"the left half refuses its upload", [](BleRunRig& r) { r.left().set({{"reject", true}}); },
       "The left half's upload failed: the board refused: ", Half::Left,
       {"Step Writing left", "Waiting 0", "WaitOver", "UploadStart left", "UploadFailed left"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleRunRig rig;
    c.setup(rig);
    const Result r = rig.run();
    EXPECT_TRUE(r.text.starts_with(c.result)) << r.text;
    EXPECT_EQ(r.kind, Tag::Other);
    EXPECT_EQ(r.half, c.half);
    const auto story = rig.story();
    ASSERT_GE(story.size(), c.story_end.size());
    EXPECT_EQ(std::vector<std::string>(story.end() - static_cast<ptrdiff_t>(c.story_end.size()), story.end()),
              c.story_end);
    EXPECT_EQ(rig.session.right_restarted, c.right_restarted);
    EXPECT_FALSE(rig.session.left_restarted);
    // The session the run declared stays for the caller to close.
    EXPECT_EQ(rig.session.id.has_value(), c.half == Half::Right || c.right_restarted);
  }
}

}  // namespace
