// The last stage of the update over Bluetooth against the keyboard model on BlueZ's stand-in: each
// half is left as the run would leave it (written, marked and restarted, or running the bundle's
// image already), then the stage waits for the restarted halves, checks their builds, and confirms
// or reverts.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ble_session_rig.h"
#include "dorn/smp/img.h"
#include "dorn/update/ble_checks.h"
#include "dorn/update/text.h"

namespace ble_session_test {
namespace {

using namespace std::chrono_literals;
using dorn::update::ImageStatus;
using dorn::update::RevertResult;
using dorn::update::StepKind;
using dorn::update::UpdateErrorKind;
using dorn::update::WaitKind;
using Kind = UpdateErrorKind::Tag;
using Events = std::vector<UpdateEvent>;
using Knobs = nlohmann::json;

// How a half stands when the stage begins.
enum class Start {
  Old,          // still on its earlier image, never written
  Unconfirmed,  // runs the bundle's image, not confirmed
  Installed,    // runs the bundle's image, confirmed
  Written,      // the bundle's image written, marked for test and restarted
  Reflashed,    // runs the bundle's image confirmed, and was restarted as it was (a forced run)
};

// Maps a starting state to the status the run would have recorded before writing. Unconfirmed
// stays Unconfirmed. Installed and Reflashed both read as Installed, since each runs the bundle's
// image confirmed. Old and Written fall through to Needed, because neither ran the bundle's image
// when the run looked.
ImageStatus status_of(Start s) {
  switch (s) {
    case Start::Unconfirmed: return ImageStatus::Unconfirmed;
    case Start::Installed:
    case Start::Reflashed: return ImageStatus::Installed;
    default: return ImageStatus::Needed;
  }
}

// Short builders so expected event lists read as sequences; each wraps its kind in the matching ev
// alternative of UpdateEvent.
UpdateEvent step(StepKind k) { return ev::Step{k}; }
UpdateEvent wait(WaitKind k) { return ev::Wait{k}; }
// A wait's end carries no data, so one shared value serves every expected list.
const UpdateEvent over = ev::WaitOver{};
// A revert event with an empty detail text; cases that expect a detail build ev::Revert by hand.
UpdateEvent reverted(Half h, RevertResult::Kind k) { return ev::Revert{h, {k, {}}}; }

// One scenario of the stage: how each half starts, the knobs set on each half's board once setup
// is done, and the outcome, events and log lines expected.
struct Case {
  const char* name;
  Start left, right;
  // Knobs reach the boards only after the halves are placed, read and declared, so they shape the
  // stage's own traffic and never the setup reads.
  Knobs left_knobs = Knobs::object(), right_knobs = Knobs::object();
  // Lets a case pass a status that disagrees with how the half was placed; for example, an Old
  // left half reported as Unconfirmed.
  std::optional<ImageStatus> left_status = std::nullopt;  // instead of the one the start gives
  std::optional<UpdateErrorKind> kind = std::nullopt;     // none: the stage succeeds
  // Compared even when unset, so a case expecting an error with no half leaves this empty.
  std::optional<Half> half = std::nullopt;
  // The message; OLDL / OLDR stand for the short hashes of the images the halves ran before.
  std::string message = {};
  // An empty list skips the event check altogether; it does not mean that no events are expected.
  Events events = {};
  std::vector<std::string> lines = {};  // debug lines of dorn_update::ble, as often as listed
  // Checked only on success; both default to true, and no case in the table sets them.
  bool left_confirmed = true, right_confirmed = true;  // at the end, when the stage succeeds
  bool revert_unreachable = false;  // the board refuses the connection the revert opens first
};

// The opening of the events when both halves were restarted: Verifying, then two restart waits,
// each closed by a WaitOver.
const Events kVerifyBoth{step(StepKind::Verifying), wait(WaitKind::HalvesRestart), over,
                         wait(WaitKind::HalvesRestart), over};

// Joins the lists in the order given, so a shared prefix such as kVerifyBoth can be followed by a
// case's own tail.
Events concat(std::initializer_list<Events> parts) {
  Events out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each case runs on a fresh rig in a fixed order: place the halves, read their image state,
// declare a session, set the knobs, restart the written or reflashed halves, then run the stage
// once.
TEST(BleChecks, ConfirmsOrReverts) {
  // Part of the never-back message; in that case the right half's after_reset knob keeps it from
  // ever answering after its restart.
  const std::string right_never = "The right half did not come back within 180 s of its restart.";
  // The right half back on its earlier image after its test boot; the written left half never restarted.
  const std::string right_back_on_old =
      "Flashing failed and reverted to the previous firmware; The right half came back running OLDR (1.0.0), not the "
      "image that was written. The halves are on different builds: the right half is carrying OLDR; the bundle is 2.5.";
  // Its events, with the outcome of the revert's restart.
  const auto reverting_right = [](UpdateEvent revert) -> Events {
    // Only the right half was written and restarted, so there is a single restart wait before
    // Reverting. The revert then connects to the right half, reports its result and waits for the
    // halves to restart again.
    return {step(StepKind::Verifying), wait(WaitKind::HalvesRestart), over, step(StepKind::Reverting),
            wait(WaitKind::ConnectingRight), over, std::move(revert), wait(WaitKind::HalvesRestart), over};
  };
  // OLDL and OLDR in the messages are swapped for the real short hashes after each run, since
  // those hashes come from the rig's board.
  const Case cases[] = {
      {.name = "only unconfirmed halves",
       .left = Start::Unconfirmed,
       .right = Start::Unconfirmed,
       .events = {step(StepKind::Verifying), step(StepKind::Confirming), wait(WaitKind::Confirming), over,
                  step(StepKind::Confirmed), wait(WaitKind::ConnectingLeft), over},
       .lines = {"right: confirmed", "left: confirmed", "update session 1 closed"}},
      {.name = "both written and back",
       .left = Start::Written,
       .right = Start::Written,
       .events = concat({kVerifyBoth,
                         {step(StepKind::Confirming), wait(WaitKind::Confirming), over, step(StepKind::Confirmed)}}),
       .lines = {"right: confirmed", "left: confirmed", "the left restarted, so update session 1 is already gone"}},
      {.name = "a forced run on halves that kept their images",
       .left = Start::Reflashed,
       .right = Start::Reflashed,
       .events = concat({kVerifyBoth, {step(StepKind::Confirmed)}})},
      {.name = "the right half back on its old image",
       .left = Start::Installed,
       .right = Start::Written,
       .right_knobs = {{"after_reset", "old"}},
       .kind = UpdateErrorKind{Kind::Reverted, {}},
       .message = right_back_on_old,
       .events = reverting_right(reverted(Half::Right, RevertResult::Kind::Restarting))},
      {.name = "the right half back on its old image, its restart to revert refused",
       .left = Start::Installed,
       .right = Start::Written,
       .right_knobs = {{"after_reset", "old"}, {"error", {{"group", 0}, {"id", 5}, {"form", "rc"}, {"rc", 10}}}},
       .kind = UpdateErrorKind{Kind::Reverted, {}},
       .message = right_back_on_old,
       .events = reverting_right(
           ev::Revert{Half::Right, {RevertResult::Kind::Failed, "the board refused: busy (group 0, rc 10)"}})},
      {.name = "the right half back on its old image, no link to restart it",
       .left = Start::Installed,
       .right = Start::Written,
       .right_knobs = {{"after_reset", "old"}},
       .kind = UpdateErrorKind{Kind::Reverted, {}},
       .message = right_back_on_old,
       .events = reverting_right(ev::Revert{Half::Right,
                                            {RevertResult::Kind::Failed,
                                             "Could not reach the right half over Bluetooth: cannot connect to "
                                             "/org/bluez/hci0/dev_E4_1A_2C_3D_4E_61: [org.bluez.Error.Failed] Page "
                                             "Timeout"}}),
       .revert_unreachable = true},
      {.name = "the right half never back",
       .left = Start::Written,
       .right = Start::Written,
       .right_knobs = {{"after_reset", "never"}},
       .kind = UpdateErrorKind{Kind::NotReverted, {Half::Right}},
       .half = Half::Right,
       .message = "Flashing failed, the right side did not revert; " + right_never +
                  " The halves are on different builds: the right half is carrying OLDR; the bundle is 2.5.",
       .events = concat({kVerifyBoth,
                         {step(StepKind::Reverting), reverted(Half::Right, RevertResult::Kind::Unreachable),
                          wait(WaitKind::ConnectingLeft), over, reverted(Half::Left, RevertResult::Kind::Restarting),
                          wait(WaitKind::HalvesRestart), over, wait(WaitKind::HalvesRestart), over}}),
       // Once while verifying, once while checking the revert.
       .lines = {"right half never came back: Could not read the right half's image state: the board refused: the "
                 "right half could not be reached (group 66, rc 9)",
                 "right half never came back: Could not read the right half's image state: the board refused: the "
                 "right half could not be reached (group 66, rc 9)",
                 "right half not back yet after 150 s: Could not read the right half's image state: the board "
                 "refused: the right half could not be reached (group 66, rc 9)",
                 "right half not back yet after 150 s: Could not read the right half's image state: the board "
                 "refused: the right half could not be reached (group 66, rc 9)"}},
      {.name = "confirms refused twice",
       .left = Start::Written,
       .right = Start::Written,
       .right_knobs = {{"confirm_fail", 2}},
       .lines = {"could not confirm the right half (try 1): the board refused: image is not confirmable (group 1, rc "
                 "24)",
                 "could not confirm the right half (try 2): the board refused: image is not confirmable (group 1, rc "
                 "24)",
                 "right: confirmed", "left: confirmed"}},
      {.name = "confirms refused three times",
       .left = Start::Written,
       .right = Start::Written,
       .right_knobs = {{"confirm_fail", 3}},
       .kind = UpdateErrorKind{Kind::Other, {}},
       .half = Half::Right,
       .message = "Could not confirm the right half's image: the board refused: image is not confirmable (group 1, "
                  "rc 24)",
       .events = concat({kVerifyBoth, {step(StepKind::Confirming), wait(WaitKind::Confirming), over}})},
      {.name = "nothing restarted, on different builds",
       .left = Start::Old,
       .right = Start::Old,
       .left_status = ImageStatus::Unconfirmed,
       .kind = UpdateErrorKind{Kind::Other, {}},
       .message = "The halves are on different builds: the left half is carrying OLDL, the right half is carrying "
                  "OLDR; the bundle is 2.5.",
       .events = {step(StepKind::Verifying)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so knobs, log and session numbering start over; the expected update
    // session 1 lines rely on this.
    BleSessionRig rig;
    rig.options.poll_interval = 30s;  // fewer polls of a half that never answers
    dorn::update::Bundle bundle;
    // The name is the 2.5 that the mismatch messages quote as the bundle.
    bundle.name = "2.5";
    bundle.left_image = mcuboot_image(2, 5, 0x11);
    bundle.right_image = mcuboot_image(2, 5, 0x22);
    // Read before anything is installed, so these are the hashes of the images the halves ran
    // before; they replace OLDL and OLDR in the expected messages.
    const std::string old_left = dorn::update::short_hash(rig.board.running_hash());
    const std::string old_right = dorn::update::short_hash(rig.board.right().running_hash());

    // The halves as the run leaves them, and what it read before writing anything.
    dorn::update::SessionHandle session;
    // Installs the image the start asks for. Unconfirmed, Installed and Reflashed go into slot 0,
    // confirmed unless the start is Unconfirmed. Written goes into slot 1 and is marked for test.
    // Old leaves the half untouched.
    auto place = [&](Half half, Start start, const Bytes& image) {
      auto& side = rig.side(half);
      if (start == Start::Unconfirmed || start == Start::Installed || start == Start::Reflashed)
        side.install(0, image, start != Start::Unconfirmed);
      if (start == Start::Written) {
        side.install(1, image);
        side.mark();
      }
    };
    place(Half::Left, c.left, bundle.left_image);
    place(Half::Right, c.right, bundle.right_image);
    // Read with the quiet flag, as the run reads them before writing, so they add no wait events
    // to rig.events; the stage gets them through BleRunStart.
    auto left_state = dorn::update::read_half_image_state(rig.run, Half::Left, true);
    auto right_state = dorn::update::read_half_image_state(rig.run, Half::Right, true);
    ASSERT_TRUE(left_state && right_state);
    {
      // The session is declared over the left half's link with both halves' slot hashes, upload
      // digests and the bundle name. Its id goes into the handle the stage works with.
      auto client = dorn::update::open_smp_link(rig.options, Half::Left);
      ASSERT_TRUE(client);
      auto declared = dorn::smp::declare_update(*client, {.lslot = hash_of(bundle.left_image),
                                                          .lup = sha_of(bundle.left_image),
                                                          .rslot = hash_of(bundle.right_image),
                                                          .rup = sha_of(bundle.right_image),
                                                          .ver = bundle.name});
      ASSERT_TRUE(declared) << declared.error().text();
      session.id = declared->id;
    }
    // Set only after the declaration, so an error or never-back knob cannot break the setup reads
    // above.
    rig.board.set(c.left_knobs);
    rig.board.right().set(c.right_knobs);
    // The right half restarts before the left. Each restart of a Written or Reflashed half is
    // flagged in the handle, and the stage relies on the left flag to know the session ended with
    // that restart.
    for (auto [half, start] : {std::pair{Half::Right, c.right}, std::pair{Half::Left, c.left}}) {
      if (start != Start::Written && start != Start::Reflashed) continue;
      rig.side(half).restart();
      (half == Half::Left ? session.left_restarted : session.right_restarted) = true;
    }
    // Clears the log so that only lines from the stage count toward the expected lines.
    sim::LogCapture::get().clear();
    // Armed only when Reverting starts, so the verifying reads still connect and just the revert's
    // first connection is refused.
    if (c.revert_unreachable) {
      rig.on_event = [&rig](const UpdateEvent& e) {
        const auto* s = std::get_if<ev::Step>(&e);
        if (s && s->step == StepKind::Reverting) rig.bluez.refuse_connections(rig.keyboard.paths.device, 1);
      };
    }

    // The case may override the left status; the right status always follows its start.
    const dorn::update::BleRunStart start{.left = c.left_status.value_or(status_of(c.left)),
                                          .right = status_of(c.right),
                                          .left_state = *left_state,
                                          .right_state = *right_state};
    auto outcome = dorn::update::finish_bluetooth_update(rig.run, bundle, start, session);

    if (!c.events.empty()) {
      EXPECT_EQ(rig.events, c.events);
    }
    EXPECT_FALSE(rig.reporter.notice_showing);
    // Each listed line must appear exactly as many times as the list repeats it; the 4
    // dorn_update::ble prefix is added here.
    for (const auto& line : c.lines)
      EXPECT_EQ(sim::LogCapture::get().count_line("4 dorn_update::ble " + line),
                static_cast<size_t>(std::ranges::count(c.lines, line)))
          << line;
    // On success, each half must hold its own bundle image in slot 0, with the confirmed flag the
    // case expects.
    if (!c.kind) {
      ASSERT_TRUE(outcome) << dorn::update::full_text(outcome.error());
      EXPECT_EQ(*outcome, dorn::update::UpdateOutcome::Flashed);
      for (Half half : {Half::Left, Half::Right}) {
        const auto slot = rig.side(half).state()["slots"][0];
        EXPECT_EQ(slot["hash"], sim::SmpBoard::to_hex(hash_of(half == Half::Left ? bundle.left_image : bundle.right_image)));
        EXPECT_EQ(slot["confirmed"], half == Half::Left ? c.left_confirmed : c.right_confirmed);
      }
      continue;
    }
    ASSERT_FALSE(outcome);
    // Turns the error chain into the message, kind and half compared below.
    const auto error = dorn::update::update_error_from(outcome.error());
    std::string message = c.message;
    // Replaces every occurrence of each token, not just the first; right_back_on_old contains OLDR
    // twice.
    for (auto [token, text] : {std::pair{std::string("OLDL"), old_left}, std::pair{std::string("OLDR"), old_right}})
      for (size_t at; (at = message.find(token)) != std::string::npos;) message.replace(at, token.size(), text);
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.kind, *c.kind);
    EXPECT_EQ(error.half, c.half);
  }
}

// A confirm counts only for the half it names: a stage with halves to confirm and no hash in the
// bundle's image for one of them stops there, tagged with that half.
TEST(BleChecks, AnImageWithoutAHashCannotBeConfirmed) {
  // The left image is 64 filler bytes rather than an mcuboot_image, so no hash can be taken from
  // it; the right half alone holds the bundle's image, unconfirmed.
  BleSessionRig rig;
  dorn::update::Bundle bundle;
  bundle.right_image = mcuboot_image(2, 5, 0x22);
  bundle.left_image = Bytes(64, 0xee);
  rig.board.right().install(0, bundle.right_image, false);
  auto right_state = dorn::update::read_half_image_state(rig.run, Half::Right, true);
  ASSERT_TRUE(right_state);
  // The left state is empty because the left half was never read; both statuses call for a
  // confirm.
  const dorn::update::BleRunStart start{.left = ImageStatus::Unconfirmed,
                                        .right = ImageStatus::Unconfirmed,
                                        .left_state = {},
                                        .right_state = *right_state};
  // An empty handle: no session was declared.
  dorn::update::SessionHandle session;
  auto outcome = dorn::update::finish_bluetooth_update(rig.run, bundle, start, session);
  ASSERT_FALSE(outcome);
  const auto error = dorn::update::update_error_from(outcome.error());
  EXPECT_EQ(error.message, "The bundle's left image carries no hash");
  EXPECT_EQ(error.half, Half::Left);
  // The default kind, unlike the Reverted, NotReverted or Other kinds in the table.
  EXPECT_EQ(error.kind, UpdateErrorKind{});
  // The right half still ends up confirmed, so its confirm went through before the stage stopped
  // on the left.
  EXPECT_EQ(rig.board.right().state()["slots"][0]["confirmed"], true);
}

}  // namespace
}  // namespace ble_session_test
