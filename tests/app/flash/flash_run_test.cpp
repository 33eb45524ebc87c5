// The flash run's state machine: every state under every operation that does not start a transfer,
// the bootloader hand-over, and the commands as the page calls them.
#include <gtest/gtest.h>

#include "app/flash/flash.h"
#include "base/activity_log.h"
#include "flash_fixture.h"

namespace corvane {
namespace {

namespace fs = flash_state;
using testing::bootloader;
using testing::FlashApp;
using testing::invoke;
using testing::keyboard;

// The state's name as it appears in JSON: the string itself for a state without data, otherwise
// the single key of its object. For example, {"Failed":{...}} gives "Failed".
std::string state_name(const FlashState& s) {
  auto j = base::json::to_json(s);
  return j.is_string() ? j.get<std::string>() : j.begin().key();
}

// Builds a representative state for each name used in the table. Any name not matched above,
// including "UpdateFailed", gives a default UpdateFailed.
FlashState state_named(std::string_view name) {
  // The keyboard uses the same id, usb:1, as the one each row adds to the device map.
  // WaitingForBootloader and Updating therefore point at a device that is actually present.
  const auto kb = keyboard("usb:1", "1-2");
  if (name == "SelectingFirmware") return fs::SelectingFirmware{};
  if (name == "WaitingForBootloader") return fs::WaitingForBootloader{kb};
  // Flashing on a bootloader at the keyboard's port, with empty progress.
  if (name == "Flashing") return fs::Flashing{bootloader("usb:2", "1-2"), {}};
  if (name == "Complete") return fs::Complete{};
  if (name == "Failed") return fs::Failed{"x", FlashErrorKind::Other};
  if (name == "Updating") return fs::Updating{kb, {}};
  if (name == "Updated") return fs::Updated{};
  return fs::UpdateFailed{};
}

// Runs each of seven operations from each of eight states, 56 rows in all, on a fresh app. Each
// row checks the resulting state, the number of flash-state events, the revision growth,
// holds_devices, and whether a queued arrival was released.
TEST(FlashRunTable, StateByOperation) {
  // Operation: P prepare, C cancel, R reset, G get_flash, H hold a keyboard, N let go, S start on a
  // keyboard whose bootloader is not there. `events`: "flash-state" sent; `step`: snapshots taken
  // (revision growth); `holds`: holds_devices after; `through`: an arrival queued before is let
  // through to the policy.
  struct Row {
    const char* from;
    char op;
    const char* to;
    int events, step;
    bool holds, through;
  };
  // Flashing and Updating refuse P, C and R: they keep their state and send no event, yet C and R
  // still raise the revision by one. G raises the revision by one in every state without sending
  // an event. WaitingForBootloader, Flashing and Updating always hold devices, and H makes every
  // state hold.
  const Row rows[] = {
      {"SelectingFirmware", 'P', "SelectingFirmware", 1, 1, false, false},
      {"WaitingForBootloader", 'P', "SelectingFirmware", 1, 1, false, true},
      {"Flashing", 'P', "Flashing", 0, 0, true, false},
      {"Complete", 'P', "SelectingFirmware", 1, 1, false, false},
      {"Failed", 'P', "SelectingFirmware", 1, 1, false, false},
      {"Updating", 'P', "Updating", 0, 0, true, false},
      {"Updated", 'P', "SelectingFirmware", 1, 1, false, false},
      {"UpdateFailed", 'P', "SelectingFirmware", 1, 1, false, false},

      {"SelectingFirmware", 'C', "SelectingFirmware", 1, 2, false, true},
      {"WaitingForBootloader", 'C', "SelectingFirmware", 1, 2, false, true},
      {"Flashing", 'C', "Flashing", 0, 1, true, false},
      {"Complete", 'C', "SelectingFirmware", 1, 2, false, true},
      {"Failed", 'C', "SelectingFirmware", 1, 2, false, true},
      {"Updating", 'C', "Updating", 0, 1, true, false},
      {"Updated", 'C', "SelectingFirmware", 1, 2, false, true},
      {"UpdateFailed", 'C', "SelectingFirmware", 1, 2, false, true},

      {"SelectingFirmware", 'R', "SelectingFirmware", 1, 2, false, false},
      {"WaitingForBootloader", 'R', "SelectingFirmware", 1, 2, false, true},
      {"Flashing", 'R', "Flashing", 0, 1, true, false},
      {"Complete", 'R', "SelectingFirmware", 1, 2, false, false},
      {"Failed", 'R', "SelectingFirmware", 1, 2, false, false},
      {"Updating", 'R', "Updating", 0, 1, true, false},
      {"Updated", 'R', "SelectingFirmware", 1, 2, false, false},
      {"UpdateFailed", 'R', "SelectingFirmware", 1, 2, false, false},

      {"SelectingFirmware", 'G', "SelectingFirmware", 0, 1, false, false},
      {"WaitingForBootloader", 'G', "WaitingForBootloader", 0, 1, true, false},
      {"Flashing", 'G', "Flashing", 0, 1, true, false},
      {"Complete", 'G', "Complete", 0, 1, false, false},
      {"Failed", 'G', "Failed", 0, 1, false, false},
      {"Updating", 'G', "Updating", 0, 1, true, false},
      {"Updated", 'G', "Updated", 0, 1, false, false},
      {"UpdateFailed", 'G', "UpdateFailed", 0, 1, false, false},

      {"SelectingFirmware", 'H', "SelectingFirmware", 0, 0, true, false},
      {"WaitingForBootloader", 'H', "WaitingForBootloader", 0, 0, true, false},
      {"Flashing", 'H', "Flashing", 0, 0, true, false},
      {"Complete", 'H', "Complete", 0, 0, true, false},
      {"Failed", 'H', "Failed", 0, 0, true, false},
      {"Updating", 'H', "Updating", 0, 0, true, false},
      {"Updated", 'H', "Updated", 0, 0, true, false},
      {"UpdateFailed", 'H', "UpdateFailed", 0, 0, true, false},

      {"SelectingFirmware", 'N', "SelectingFirmware", 0, 0, false, true},
      {"WaitingForBootloader", 'N', "WaitingForBootloader", 0, 0, true, false},
      {"Flashing", 'N', "Flashing", 0, 0, true, false},
      {"Complete", 'N', "Complete", 0, 0, false, true},
      {"Failed", 'N', "Failed", 0, 0, false, true},
      {"Updating", 'N', "Updating", 0, 0, true, false},
      {"Updated", 'N', "Updated", 0, 0, false, true},
      {"UpdateFailed", 'N', "UpdateFailed", 0, 0, false, true},

      {"SelectingFirmware", 'S', "WaitingForBootloader", 1, 2, true, false},
      {"WaitingForBootloader", 'S', "WaitingForBootloader", 1, 2, true, false},
      {"Flashing", 'S', "Flashing", 1, 2, true, false},
      {"Complete", 'S', "WaitingForBootloader", 1, 2, true, false},
      {"Failed", 'S', "WaitingForBootloader", 1, 2, true, false},
      {"Updating", 'S', "Updating", 1, 2, true, false},
      {"Updated", 'S', "WaitingForBootloader", 1, 2, true, false},
      {"UpdateFailed", 'S', "WaitingForBootloader", 1, 2, true, false},
  };
  // Each row gets its own FlashApp, so state, revision, hold and heard events never carry over
  // from one row to the next.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " " + r.op);
    FlashApp f;
    f.add(keyboard("usb:1", "1-2"));
    auto firmware = testing::hex_firmware();
    {
      // The lock lives only in this block; it must be released before the operation runs, since
      // the operation takes the same lock.
      auto fields = f.run().inner.lock();
      fields->state = state_named(r.from);
      fields->firmware = firmware->info;
      fields->prepared = firmware;
      // The revision starts at 10 so growth is measured from a known value: a row with step 2
      // expects 12 afterwards.
      fields->revision = 10;
    }
    // Queues a deferred arrival. The row's `through` value is checked by whether this list has
    // become empty.
    f.app.state<ConnectionState>().inner.lock()->deferred = {"usb:99"};
    switch (r.op) {
      case 'P': prepare_firmware(f.app, testing::hex_firmware()); break;
      case 'C': flash_cancel(f.app); break;
      case 'R': flash_reset(f.app); break;
      // A snapshot alone, with the result thrown away; the table expects it to raise the revision
      // by one.
      case 'G': (void)f.run().snapshot(); break;
      case 'H': flash_hold(f.app, DeviceId("usb:1")); break;
      case 'N': flash_hold(f.app, std::nullopt); break;
      // usb:1 has no bootloader on the bus, so the start cannot flash immediately. The reply is
      // discarded and only the side effects are checked.
      case 'S': (void)flash_start(f.app, "usb:1", false); break;
    }
    EXPECT_EQ(state_name(f.run().inner.lock()->state), r.to);
    EXPECT_EQ(f.heard->named("flash-state").size(), size_t(r.events));
    // The expected revision is the starting 10 plus the row's step.
    EXPECT_EQ(f.run().inner.lock()->revision, 10u + r.step);
    EXPECT_EQ(f.run().holds_devices(), r.holds);
    // An empty deferred list means the queued arrival was let through to the policy.
    EXPECT_EQ(f.app.state<ConnectionState>().inner.lock()->deferred.empty(), r.through);
  }
}

// take_bootloader hands an arriving device to a run only while the run is WaitingForBootloader.
// The device must be a USB bootloader with a port, and that port must match the target's, or the
// target must have no port. A taken device moves the state to Flashing with empty progress.
TEST(FlashRunTable, TakeBootloader) {
  struct Row {
    const char* name;
    FlashState state;
    DeviceInfo arrived;
    bool taken;
  };
  // Builds a waiting state whose target keyboard has the given port, or no port at all.
  auto waiting = [](std::optional<std::string> port) { return FlashState(fs::WaitingForBootloader{keyboard("usb:1", port)}); };
  // A Bluetooth bootloader has no port, so it cannot match any target.
  auto over_ble = bootloader("ble:1", std::nullopt);
  over_ble.transport = Transport::Ble;
  const Row rows[] = {
      {"same port", waiting("1-2"), bootloader("usb:2", "1-2"), true},
      {"another port", waiting("1-2"), bootloader("usb:2", "1-3"), false},
      {"no port of its own", waiting("1-2"), bootloader("usb:2", std::nullopt), false},
      {"target without a port", waiting(std::nullopt), bootloader("usb:2", "3-1"), true},
      {"a keyboard", waiting(std::nullopt), keyboard("usb:3", "1-2"), false},
      {"over Bluetooth", waiting(std::nullopt), over_ble, false},
      {"not waiting", FlashState(fs::SelectingFirmware{}), bootloader("usb:2", "1-2"), false},
      {"already flashing", FlashState(fs::Flashing{bootloader("usb:2", "1-2"), {}}), bootloader("usb:4", "1-2"), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A bare FlashRun with no app: take_bootloader works on the run's own state alone.
    FlashRun run;
    run.inner.lock()->state = r.state;
    auto taken = run.take_bootloader(r.arrived);
    EXPECT_EQ(taken.has_value(), r.taken);
    // A taken device is returned unchanged; a refused one leaves the state exactly as it was.
    if (r.taken) {
      EXPECT_EQ(*taken, r.arrived);
      EXPECT_EQ(run.inner.lock()->state, FlashState(fs::Flashing{r.arrived, dorn::core::FlashProgress{}}));
    } else {
      EXPECT_EQ(run.inner.lock()->state, r.state);
    }
  }
}

// Every snapshot takes the next revision, whether it goes out as a get_flash reply or as a
// flash-state event. Reply, event and reply read 1, 2 and 3.
TEST(FlashRun, SnapshotsCountEveryReplyAndEvent) {
  FlashApp f;
  EXPECT_EQ(invoke(f.app, "get_flash", "{}").get().json, R"({"state":"SelectingFirmware","firmware":null,"revision":1})");
  emit_flash_state(f.app);
  EXPECT_EQ(f.heard->named("flash-state"),
            std::vector<std::string>{R"({"state":"SelectingFirmware","firmware":null,"revision":2})"});
  EXPECT_EQ(invoke(f.app, "get_flash", "{}").get().json, R"({"state":"SelectingFirmware","firmware":null,"revision":3})");
}

// A bootloader arrives while the run waits but nothing is prepared. The run first moves to
// Flashing, which sends one event, then fails with kind Other and null firmware at revision 2. The
// hold stops holding and the queued arrival is released.
TEST(FlashRun, ArrivalWithNothingPreparedFailsAndLetsGo) {
  FlashApp f;
  f.run().inner.lock()->state = fs::WaitingForBootloader{keyboard("usb:1", "1-2")};
  // A hold on usb:1 that is currently holding, so the test can see it let go.
  f.run().inner.lock()->hold = FlashHold{"usb:1", std::nullopt, std::nullopt, true};
  f.app.state<ConnectionState>().inner.lock()->deferred = {"usb:99"};
  flash_on_device_event(f.app, bootloader("usb:2", "1-2"));
  auto states = f.heard->named("flash-state");
  ASSERT_EQ(states.size(), 2u);
  // Only the start of the Flashing payload is checked; the embedded device JSON is long.
  EXPECT_NE(states[0].find(R"({"state":{"Flashing":)"), std::string::npos) << states[0];
  EXPECT_EQ(states[1],
            R"({"state":{"Failed":{"error":"The firmware was cleared before the flash could start.","kind":"Other"}},)"
            R"("firmware":null,"revision":2})");
  EXPECT_FALSE(f.run().inner.lock()->hold->held);
  EXPECT_TRUE(f.app.state<ConnectionState>().inner.lock()->deferred.empty());
  // A removal does nothing.
  flash_on_device_event(f.app, std::nullopt);
  EXPECT_EQ(f.heard->named("flash-state").size(), 2u);
}

// finish_flash writes one log entry under corvane::update, tagged with the bootloader's id, and
// sends one flash-state event, Complete or Failed. On success and on failure alike, it lets go of
// the hold and releases the queued arrival.
TEST(FlashRun, TheEndOfAFlashIsLoggedRecordedAndLetsGo) {
  struct Row {
    const char* name;
    std::expected<void, FlashFailure> outcome;
    std::string message, detail, state;
  };
  const Row rows[] = {
      {"success", {}, "Flash finished", "", R"("Complete")"},
      {"failure", std::unexpected(FlashFailure{FlashErrorKind::Disconnected, "Skelmir QV (HALFKAY) is no longer attached."}),
       "The flash failed", "Skelmir QV (HALFKAY) is no longer attached.",
       R"j({"Failed":{"error":"Skelmir QV (HALFKAY) is no longer attached.","kind":"Disconnected"}})j"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FlashApp f;
    const auto bl = bootloader("usb:2", "1-2");
    f.run().inner.lock()->state = fs::Flashing{bl, {}};
    f.run().inner.lock()->hold = FlashHold{"usb:1", std::nullopt, std::nullopt, true};
    f.app.state<ConnectionState>().inner.lock()->deferred = {"usb:99"};
    // Marks the current log position so entries_since sees only the entries written by this call.
    const auto seq = testing::last_seq();
    finish_flash(f.app, bl, r.outcome);
    auto entries = testing::entries_since(seq, "corvane::update");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, r.message);
    // A successful flash logs no detail; value_or("") lets both rows compare as strings.
    EXPECT_EQ(entries[0].detail.value_or(""), r.detail);
    EXPECT_EQ(entries[0].device, "usb:2");
    EXPECT_EQ(f.heard->named("flash-state"),
              std::vector<std::string>{R"({"state":)" + r.state + R"(,"firmware":null,"revision":1})"});
    // The hold stays, no longer holding; the queued arrival went to the policy.
    EXPECT_FALSE(f.run().inner.lock()->hold->held);
    EXPECT_TRUE(f.app.state<ConnectionState>().inner.lock()->deferred.empty());
  }
}

// flash_hold records the keyboard as the device map showed it. A second hold on the same id after
// the keyboard has left keeps that record instead of clearing it. Each hold writes a log entry,
// and none sends a flash-state event.
TEST(FlashCommands, HoldKeepsWhatTheKeyboardLastShowed) {
  FlashApp f;
  const auto seq = testing::last_seq();
  auto kb = keyboard("usb:1", "1-2");
  f.add(kb);
  // flash_hold replies with JSON null when it succeeds.
  EXPECT_EQ(invoke(f.app, "flash_hold", R"({"deviceId":"usb:1"})").get().json, "null");
  // Removes the keyboard and holds it again; the device is no longer on the map.
  f.remove("usb:1");
  EXPECT_EQ(invoke(f.app, "flash_hold", R"({"deviceId":"usb:1"})").get().json, "null");
  {
    auto fields = f.run().inner.lock();
    ASSERT_TRUE(fields->hold);
    // The device recorded by the first hold survives the second one.
    EXPECT_EQ(fields->hold->device, kb);
    EXPECT_FALSE(fields->hold->layout);
    EXPECT_TRUE(fields->hold->held);
  }
  // With no layout in the hold, prepared_layout also reports none.
  EXPECT_FALSE(f.run().prepared_layout());
  auto entries = testing::entries_since(seq, "corvane::update");
  // One entry per hold, two in all.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "Flash page holds the keyboard");
  EXPECT_EQ(entries[0].detail, "no live session");
  EXPECT_EQ(entries[0].device, "usb:1");
  // Another keyboard's hold replaces it whole; null and an absent id let go.
  invoke(f.app, "flash_hold", R"({"deviceId":"usb:7"})").get();
  EXPECT_EQ(f.run().inner.lock()->hold->device, std::nullopt);
  // An explicit null and a missing deviceId both release the hold completely, leaving no hold at
  // all.
  for (auto args : {R"({"deviceId":null})", "{}"}) {
    SCOPED_TRACE(args);
    f.run().inner.lock()->hold = FlashHold{"usb:7", std::nullopt, std::nullopt, true};
    EXPECT_EQ(invoke(f.app, "flash_hold", args).get().json, "null");
    EXPECT_FALSE(f.run().inner.lock()->hold);
  }
  // A deviceId that is not a string is refused, with an error naming both the argument and the
  // command.
  auto wrong = invoke(f.app, "flash_hold", R"({"deviceId":5})").get();
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.json.find("deviceId"), std::string::npos) << wrong.json;
  EXPECT_NE(wrong.json.find("flash_hold"), std::string::npos) << wrong.json;
  // None of these holds sent a flash-state event.
  EXPECT_TRUE(f.heard->named("flash-state").empty());
}

// Which calls take the keyboard from its live connection. The device of a failed attempt counts as
// connected (its error and record leave the status, quietly: nothing was open); a start with nothing
// to write takes nothing.
TEST(FlashCommands, WhatClosesTheConnection) {
  using EK = ConnectionError::Kind;
  // Every row works on this keyboard, except the row that uses another keyboard's attempt.
  const auto kb = keyboard("usb:1", "1-2");
  // A failed connection attempt on the keyboard: an error and a device, but no phase.
  const ConnectionStatus failed{.error = ConnectionError{EK::Unsupported, {}}, .device = kb};
  // A ready connection on the same keyboard.
  const ConnectionStatus ready{.device = kb, .status = ConnectionPhase::Ready};
  // A failed attempt on a different keyboard, which neither command may clear.
  const ConnectionStatus other{.error = ConnectionError{EK::Unsupported, {}}, .device = keyboard("usb:9", "1-9")};
  struct Row {
    const char* name;
    ConnectionStatus status;
    char op;  // S flash_start, H flash_hold
    bool prepared, closed;
    size_t closed_events;
    const char* detail;  // of the hold's log entry
  };
  // `closed` means the status is reset to its default. Only closing a ready connection sends a
  // connection-event. The hold's log detail depends on whether the keyboard had a live session.
  const Row rows[] = {
      {"start, failed attempt", failed, 'S', true, true, 0, ""},
      {"hold, failed attempt", failed, 'H', false, true, 0, "live session, no handshake"},
      {"start, connected", ready, 'S', true, true, 1, ""},
      {"start with nothing prepared, connected", ready, 'S', false, false, 0, ""},
      {"start, another keyboard's failed attempt", other, 'S', true, false, 0, ""},
      {"hold, another keyboard's failed attempt", other, 'H', false, false, 0, "no live session"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FlashApp f;
    f.add(kb);
    // Firmware is prepared only where the row asks for it; a start with nothing prepared closes
    // nothing.
    if (r.prepared) prepare_firmware(f.app, testing::hex_firmware());
    // The status is set after prepare_firmware, so it is in place when the command runs.
    f.app.state<ConnectionState>().inner.lock()->current = r.status;
    const auto seq = testing::last_seq();
    if (r.op == 'S')
      (void)flash_start(f.app, "usb:1", false);
    else
      flash_hold(f.app, DeviceId("usb:1"));
    // A closed connection compares equal to a default ConnectionStatus; otherwise the status must
    // be untouched.
    EXPECT_EQ(f.app.state<ConnectionState>().snapshot(), r.closed ? ConnectionStatus{} : r.status);
    EXPECT_EQ(f.heard->named("connection-event").size(), r.closed_events);
    if (r.op == 'H') {
      auto entries = testing::entries_since(seq, "corvane::update");
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].detail, r.detail);
    }
  }
}

// flash_start's refusals reach invoke as JSON strings. An id missing from the map comes back
// directly as an unexpected result.
TEST(FlashStart, Failures) {
  struct Row {
    const char* name;
    DeviceInfo device;
    bool prepared;
    std::string error;
  };
  // A Bluetooth keyboard whose friendly name appears in the refusal message.
  auto ble = keyboard("ble:1", std::nullopt, dorn::core::KeyboardModel::Pellion);
  ble.transport = Transport::Ble;
  ble.friendly_name = "Pellion";
  const Row rows[] = {
      {"nothing prepared", keyboard("usb:1", "1-2"), false, "Choose a firmware file before flashing."},
      {"over Bluetooth", ble, true, "Connect Pellion with a USB cable to flash it."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FlashApp f;
    f.add(r.device);
    if (r.prepared) prepare_firmware(f.app, testing::hex_firmware());
    // The doubled braces in the format string produce literal braces around the argument object.
    EXPECT_EQ(invoke(f.app, "flash_start", fmt::format(R"({{"deviceId":"{}"}})", r.device.id)).get().json,
              base::json::Json(r.error).dump());
  }
  FlashApp f;
  // usb:404 was never added, so the device lookup fails.
  EXPECT_EQ(flash_start(f.app, "usb:404", false), std::unexpected(std::string("That keyboard is no longer attached.")));
}

// A start either waits or takes a bootloader already on the map, depending on whether the
// bootloader can be tied to the keyboard.
TEST(FlashStart, WaitsForTheBootloaderOrTakesTheOneAlreadyThere) {
  FlashApp f;
  const auto seq = testing::last_seq();
  // A keyboard with no port, next to two bootloaders of its model on ports 1-3 and 1-4.
  f.add(keyboard("usb:1", std::nullopt));
  f.add(bootloader("usb:2", "1-3"));
  f.add(bootloader("usb:3", "1-4"));
  prepare_firmware(f.app, testing::hex_firmware());
  // Two bootloaders of its model and no port of its own: none is taken, the run waits.
  auto reply = flash_start(f.app, "usb:1", false);
  ASSERT_TRUE(reply);
  EXPECT_EQ(state_name(reply->state), "WaitingForBootloader");
  auto entries = testing::entries_since(seq, "corvane::update");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Waiting for Skelmir QV to restart in reset mode");
  // A held keyboard that went to its bootloader: the bootloader stands in for it.
  f.remove("usb:1");
  f.remove("usb:3");
  f.run().inner.lock()->hold = FlashHold{"usb:1", keyboard("usb:1", "1-3"), std::nullopt, true};
  // Cancel returns the run to SelectingFirmware so the second start begins from a clean state.
  flash_cancel(f.app);
  reply = flash_start(f.app, "usb:1", false);
  ASSERT_TRUE(reply);
  EXPECT_EQ(state_name(reply->state), "Flashing");
  entries = testing::entries_since(seq, "corvane::update");
  // Entry 0 is the waiting message from the first start; entries 1 and 2 come from this one.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[1].message, "Keyboard already in reset mode");
  EXPECT_EQ(entries[1].device, "usb:2");
  EXPECT_EQ(entries[2].message, "Flashing Skelmir QV");
  // The flash runs on its own; with no bootloader on the bus it ends Disconnected.
  ASSERT_TRUE(f.heard->wait_for("flash-state", "Failed"));
  // The last event's kind is Disconnected, since the test bed's bus never provides the bootloader.
  EXPECT_NE(f.heard->named("flash-state").back().find(R"("kind":"Disconnected")"), std::string::npos);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// flash_prepare_file reads a path and replies with a firmware descriptor or an error string. Each
// refusal writes one log entry whose detail is the reply text. Only the accepted file sends a
// flash-state event.
TEST(FlashPrepareFile, ReadsPreparesAndAnnounces) {
  FlashApp f;
  const auto dir = f.t.home.path;
  // One four-byte data record followed by an end record, hence "bytes":4 in the reply.
  testing::write(dir / "fw.hex", ":0400000001020304F2\n:00000001FF\n");
  testing::write(dir / "empty.bin", "");
  // Three bytes, too short to carry either header the reader looks for.
  testing::write(dir / "tiny", "abc");
  const std::string hex = (dir / "fw.hex").string();
  struct Row {
    std::string path;
    std::string reply;  // JSON
    bool ok;
  };
  const Row rows[] = {
      {hex, R"({"format":"IntelHex","source":{"File":{"name":"fw.hex"}},"targets":[],"bytes":4,"version":null})", true},
      {(dir / "empty.bin").string(), R"("Invalid firmware: file is empty")", false},
      {(dir / "tiny").string(),
       R"j("Invalid firmware: not a valid firmware file (no DFU suffix or Intel HEX header found)")j", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // Marks the log position so each row counts only its own warnings.
    const auto seq = testing::last_seq();
    auto reply = invoke(f.app, "flash_prepare_file", base::json::Json{{"path", r.path}}.dump()).get();
    EXPECT_EQ(reply.ok, r.ok);
    EXPECT_EQ(reply.json, r.reply);
    auto warned = testing::entries_since(seq, "corvane::update");
    EXPECT_EQ(warned.size(), r.ok ? 0u : 1u);
    if (!r.ok && !warned.empty()) {
      EXPECT_EQ(warned[0].message, "Couldn't read that firmware file");
      // The log detail equals the reply once the reply's JSON quotes are stripped.
      EXPECT_EQ("\"" + *warned[0].detail + "\"", r.reply);
    }
  }
  // The rest of the IO error comes from the system, so only its prefix is checked: rfind at
  // position 0 returns 0 exactly when the reply begins with that text.
  auto missing = invoke(f.app, "flash_prepare_file", base::json::Json{{"path", (dir / "nope.hex").string()}}.dump()).get();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json.rfind("\"IO error reading " + (dir / "nope.hex").string() + ": ", 0), 0u) << missing.json;
  // The accepted file was announced; during a flash a valid file is refused and nothing changes.
  EXPECT_EQ(f.heard->named("flash-state").size(), 1u);
  // Forces the run into Flashing to test the refusal.
  f.run().inner.lock()->state = flash_state::Flashing{};
  EXPECT_EQ(invoke(f.app, "flash_prepare_file", base::json::Json{{"path", hex}}.dump()).get().json,
            R"("A flash is already running.")");
  // The refused file sent no event.
  EXPECT_EQ(f.heard->named("flash-state").size(), 1u);
}

}  // namespace
}  // namespace corvane
