// The flash view's payloads, each written out by hand as the interface reads it.
#include <gtest/gtest.h>

#include "app/flash/flash.h"
#include "app/flash/wireless_update.h"
#include "dorn/update/ble_link.h"
#include "dorn/update/ble_run.h"
#include "dorn/update/ble_stm32.h"
#include "flash_fixture.h"

namespace corvane {
namespace {

using base::json::dump_compact;
using base::json::to_json;
namespace fs = flash_state;
using testing::bootloader;
using testing::keyboard;

// The battery block that every device payload carries when no level has been read: each field is
// null and charge_unstable is false. Both device helpers below splice in this one constant, so a
// change to its shape shows in every case that embeds a device.
constexpr std::string_view kNoBattery =
    R"({"keyboard":null,"left":null,"right":null,"left_charging":null,"right_charging":null,"charge_unstable":false})";

// The JSON of keyboard("usb:1", "1-2") from the fixture. The vid and pid set in hex appear as
// decimal numbers, kind is the bare string "Keyboard", and transport and presence come out as Usb
// and Connected even though the helper never sets them. The empty battery block and a null bond
// follow.
std::string keyboard_json() {
  return std::string(R"({"id":"usb:1","model":"SkelmirQv","kind":"Keyboard","friendly_name":"Skelmir QV","vid":12951,)"
                     R"("pid":4871,"serial":"abc/def","port":"1-2","transport":"Usb","presence":"Connected","battery":)") +
         std::string(kNoBattery) + R"(,"bond":null})";
}

// The JSON of bootloader("usb:2", "1-2") with its default arguments. Kind becomes a one-key object
// naming the bootloader kind, and serial is null because the helper leaves it unset. The middle
// piece uses a raw string with a j delimiter because its text contains )" right after HALFKAY,
// which would end a plain raw string.
std::string bootloader_json() {
  return std::string(R"({"id":"usb:2","model":"SkelmirQv","kind":{"Bootloader":"Halfkay"},)"
                     R"j("friendly_name":"Skelmir QV (HALFKAY)","vid":5824,"pid":1144,"serial":null,"port":"1-2",)j"
                     R"("transport":"Usb","presence":"Connected","battery":)") +
         std::string(kNoBattery) + R"(,"bond":null})";
}

// An UpdateRun with every field set to a value other than its default, so kRunJson checks every
// member's encoding at once. One step is done and one is current, a chip is mid-transfer at 10 of
// 20 bytes, and the two reverts use a step without a message and one with a message.
UpdateRun sample_run() {
  UpdateRun run;
  run.plan = UpdatePlan::BluetoothBundle;
  run.steps = {{UpdatePhase{UpdatePhaseKind::Connecting}, StepStatus::Done},
               {UpdatePhase{UpdatePhaseKind::Writing, dorn::core::Half::Left}, StepStatus::Current}};
  run.chips = {{Chip{ChipKind::Nrf, dorn::core::Half::Right}, TransferStatus::Running, dorn::core::FlashProgress{dorn::core::FlashPhase::Writing, 10, 20}}};
  run.wait = WaitNote{UpdateWait{UpdateWaitKind::Connecting, dorn::core::Half::Right}, "Turn on the right half."};
  run.reverts = {{dorn::core::Half::Left, RevertStep{RevertStep::Kind::Unreachable}},
                 {dorn::core::Half::Right, RevertStep{RevertStep::Kind::Failed, "gone"}}};
  run.force = true;
  run.outcome = dorn::update::UpdateOutcome::Flashed;
  return run;
}

// The expected encoding of sample_run(). A phase, chip or wait with no half is a bare string, and
// one carrying a half becomes a one-key object such as {"Writing":"Left"}. Each revert is a
// two-element array of half and step, and a failed step carries its message as {"Failed":"gone"}.
constexpr std::string_view kRunJson =
    R"({"plan":"BluetoothBundle","steps":[{"phase":"Connecting","status":"Done"},{"phase":{"Writing":"Left"},)"
    R"("status":"Current"}],"chips":[{"chip":{"Nrf":"Right"},"status":"Running","progress":{"phase":"Writing",)"
    R"("bytes":10,"total":20}}],"wait":{"wait":{"Connecting":"Right"},"message":"Turn on the right half."},)"
    R"("reverts":[["Left","Unreachable"],["Right",{"Failed":"gone"}]],"force":true,"outcome":"Flashed"})";

// Each flash state is put in a snapshot together with a firmware descriptor or null and a
// revision. The whole snapshot must serialize to exactly the hand-written text: states without
// data are bare strings, and states with data are one-key objects wrapping their fields.
TEST(FlashJson, EveryStateOfTheSnapshot) {
  // The descriptor that hex_firmware() yields: 100 bytes from its default payload, named fw.hex,
  // with no targets and no version.
  const std::string hex_firmware =
      R"({"format":"IntelHex","source":{"File":{"name":"fw.hex"}},"targets":[],"bytes":100,"version":null})";
  auto firmware = testing::hex_firmware()->info;
  // A failure that names no half, so its "half" must serialize as null rather than being left out.
  UpdateFailure half_less{UpdateFailureKind{UpdateFailureKind::Kind::LowBattery}, std::nullopt, "Charge it."};
  // NotReverted lists both halves inside its kind, while the failure itself points at the left
  // half. The expected text keeps the two separate: halves sit under the kind, and "half" is a
  // sibling field.
  UpdateFailure not_reverted{UpdateFailureKind{UpdateFailureKind::Kind::NotReverted, {dorn::core::Half::Left, dorn::core::Half::Right}},
                             dorn::core::Half::Left, "Both halves kept the new firmware."};
  struct Case {
    std::string name;
    FlashSnapshot snapshot;
    std::string json;
  };
  // Each case gets its own revision, from 1 to 9, so a case whose revision were dropped or taken
  // from another field would not match by accident.
  const Case cases[] = {
      {"first", {fs::SelectingFirmware{}, std::nullopt, 1}, R"({"state":"SelectingFirmware","firmware":null,"revision":1})"},
      {"waiting",
       {fs::WaitingForBootloader{keyboard("usb:1", "1-2")}, firmware, 2},
       R"({"state":{"WaitingForBootloader":{"target":)" + keyboard_json() + R"(}},"firmware":)" + hex_firmware +
           R"(,"revision":2})"},
      {"flashing",
       {fs::Flashing{bootloader("usb:2", "1-2"), dorn::core::FlashProgress{dorn::core::FlashPhase::Writing, 128, 32256}}, firmware, 3},
       R"({"state":{"Flashing":{"device":)" + bootloader_json() +
           R"(,"progress":{"phase":"Writing","bytes":128,"total":32256}}},"firmware":)" + hex_firmware +
           R"(,"revision":3})"},
      {"complete", {fs::Complete{}, firmware, 4}, R"({"state":"Complete","firmware":)" + hex_firmware + R"(,"revision":4})"},
      {"failed",
       {fs::Failed{"Skelmir QV (HALFKAY) is no longer attached.", FlashErrorKind::Disconnected}, std::nullopt, 5},
       R"({"state":{"Failed":{"error":"Skelmir QV (HALFKAY) is no longer attached.","kind":"Disconnected"}},)"
       R"("firmware":null,"revision":5})"},
      {"updating",
       {fs::Updating{keyboard("usb:1", "1-2"), sample_run()}, std::nullopt, 6},
       R"({"state":{"Updating":{"device":)" + keyboard_json() + R"(,"run":)" + std::string(kRunJson) +
           R"(}},"firmware":null,"revision":6})"},
      {"updated", {fs::Updated{UpdateRun{}}, std::nullopt, 7},
       R"({"state":{"Updated":{"run":{"plan":"CableBundle","steps":[],"chips":[],"wait":null,"reverts":[],)"
       R"("force":false,"outcome":null}}},"firmware":null,"revision":7})"},
      {"update failed without a half", {fs::UpdateFailed{UpdateRun{}, half_less}, std::nullopt, 8},
       R"({"state":{"UpdateFailed":{"run":{"plan":"CableBundle","steps":[],"chips":[],"wait":null,"reverts":[],)"
       R"("force":false,"outcome":null},"failure":{"kind":"LowBattery","half":null,"message":"Charge it."}}},)"
       R"("firmware":null,"revision":8})"},
      {"not reverted", {fs::UpdateFailed{UpdateRun{}, not_reverted}, std::nullopt, 9},
       R"({"state":{"UpdateFailed":{"run":{"plan":"CableBundle","steps":[],"chips":[],"wait":null,"reverts":[],)"
       R"("force":false,"outcome":null},"failure":{"kind":{"NotReverted":{"halves":["Left","Right"]}},)"
       R"("half":"Left","message":"Both halves kept the new firmware."}}},"firmware":null,"revision":9})"},
  };
  // The cases share one EXPECT_EQ; SCOPED_TRACE adds the case name to any failure so the failing
  // state can be told apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_compact(to_json(c.snapshot)), c.json);
  }
}

// The enum and variant parts of an update run, each serialized on its own. Vectors put several
// values of one enum into a single case, so the full set of names is checked in the order listed.
// Values that carry a half or a list of halves become one-key objects.
TEST(FlashJson, EveryFormOfAnUpdateRunsParts) {
  struct Case {
    std::string json;
    base::json::Json value;
  };
  using P = UpdatePhaseKind;
  using W = UpdateWaitKind;
  using K = UpdateFailureKind::Kind;
  // Each case pairs the expected compact text with a value already converted by to_json, so the
  // loop below only dumps and compares.
  const Case cases[] = {
      {R"("CableBundle")", to_json(UpdatePlan::CableBundle)},
      {R"("BluetoothKeyboard")", to_json(UpdatePlan::BluetoothKeyboard)},
      {R"("Connecting")", to_json(UpdatePhase{P::Connecting})},
      {R"("Reading")", to_json(UpdatePhase{P::Reading})},
      {R"("OpeningSession")", to_json(UpdatePhase{P::OpeningSession})},
      {R"("Declaring")", to_json(UpdatePhase{P::Declaring})},
      {R"({"Writing":"Right"})", to_json(UpdatePhase{P::Writing, dorn::core::Half::Right})},
      {R"({"Restarting":"Left"})", to_json(UpdatePhase{P::Restarting, dorn::core::Half::Left})},
      {R"("WaitingForRight")", to_json(UpdatePhase{P::WaitingForRight})},
      {R"("Verifying")", to_json(UpdatePhase{P::Verifying})},
      {R"("Confirming")", to_json(UpdatePhase{P::Confirming})},
      {R"("Confirmed")", to_json(UpdatePhase{P::Confirmed})},
      {R"("Reverting")", to_json(UpdatePhase{P::Reverting})},
      {R"("WaitingForKeyboard")", to_json(UpdatePhase{P::WaitingForKeyboard})},
      {R"(["Pending","Current","Done","Skipped","Failed"])",
       to_json(std::vector{StepStatus::Pending, StepStatus::Current, StepStatus::Done, StepStatus::Skipped,
                           StepStatus::Failed})},
      {R"("Stm32")", to_json(Chip{ChipKind::Stm32})},
      {R"({"Nrf":"Left"})", to_json(Chip{ChipKind::Nrf, dorn::core::Half::Left})},
      {R"(["Waiting","Running","Done","Failed"])",
       to_json(std::vector{TransferStatus::Waiting, TransferStatus::Running, TransferStatus::Done, TransferStatus::Failed})},
      {R"({"Connecting":"Left"})", to_json(UpdateWait{W::Connecting, dorn::core::Half::Left})},
      {R"(["RightRestart","HalvesRestart","Confirming","Bootloader","RightHalf","RightHalfCable","KeyboardRestart"])",
       to_json(std::vector{UpdateWait{W::RightRestart}, UpdateWait{W::HalvesRestart}, UpdateWait{W::Confirming},
                           UpdateWait{W::Bootloader}, UpdateWait{W::RightHalf}, UpdateWait{W::RightHalfCable},
                           UpdateWait{W::KeyboardRestart}})},
      {R"(["Right","Restarting"])", to_json(Revert{dorn::core::Half::Right, RevertStep{RevertStep::Kind::Restarting}})},
      {R"("UpToDate")", to_json(dorn::update::UpdateOutcome::UpToDate)},
      {R"(["Bundle","NoBootloader","AccessDenied","LowBattery","RadioLinkDown","Downgrade","Rejected","HalfGone",)"
       R"("Reverted","NotBackOnUsb","Other"])",
       to_json(std::vector{UpdateFailureKind{K::Bundle}, UpdateFailureKind{K::NoBootloader},
                           UpdateFailureKind{K::AccessDenied}, UpdateFailureKind{K::LowBattery},
                           UpdateFailureKind{K::RadioLinkDown}, UpdateFailureKind{K::Downgrade},
                           UpdateFailureKind{K::Rejected}, UpdateFailureKind{K::HalfGone}, UpdateFailureKind{K::Reverted},
                           UpdateFailureKind{K::NotBackOnUsb}, UpdateFailureKind{K::Other}})},
      {R"({"NotConfirmed":{"halves":["Right"]}})", to_json(UpdateFailureKind{K::NotConfirmed, {dorn::core::Half::Right}})},
      // No half could be named: an empty list and no half.
      {R"({"kind":{"NotConfirmed":{"halves":[]}},"half":null,"message":"Flashing failed; the bridge stopped answering"})",
       to_json(UpdateFailure{UpdateFailureKind{K::NotConfirmed, {}}, std::nullopt,
                             "Flashing failed; the bridge stopped answering"})},
      // The Bluetooth update's refusal by the right half as the flash view receives it.
      {R"({"kind":"Rejected","half":"Right","message":"the right half rejected the image: bad signature or corrupt file"})",
       to_json(update_failure_from(dorn::update::update_error_from(dorn::update::rejected_by_right())))},
      {R"(["Disconnected","WrongFirmware","AccessDenied","NoDriver","Other"])",
       to_json(std::vector{FlashErrorKind::Disconnected, FlashErrorKind::WrongFirmware, FlashErrorKind::AccessDenied,
                           FlashErrorKind::NoDriver, FlashErrorKind::Other})},
      {R"({"format":"EmberlokDual","source":{"Vexa":{"layout_id":"abc","revision_id":"r1"}},)"
       R"j("targets":[{"name":"Pellion (STM32)","bytes":3},{"name":"Pellion (GD32)","bytes":2}],"bytes":5,"version":null})j",
       to_json(dorn::core::FirmwareDescriptor{dorn::core::FirmwareFormat::EmberlokDual,
                                  {dorn::core::FirmwareSource::Vexa{"abc", "r1"}},
                                  {{"Pellion (STM32)", 3}, {"Pellion (GD32)", 2}}, 5, std::nullopt})},
      {R"({"format":"Bundle","source":{"Radio":{"version":"2.1.0"}},"targets":[],"bytes":0,"version":"2.1.0"})",
       to_json(dorn::core::FirmwareDescriptor{dorn::core::FirmwareFormat::Bundle, {dorn::core::FirmwareSource::Radio{"2.1.0"}},
                                  {}, 0, "2.1.0"})},
  };
  // These cases have no names, so the expected text itself serves as the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(dump_compact(c.value), c.json);
  }
}

// emit_flash_progress always sends a "flash-progress" event carrying the report as given. While
// the run is Flashing, it also stores that report in the state and keeps the device unchanged.
TEST(FlashJson, ProgressEventStoresAndSendsTheReportUnchanged) {
  testing::FlashApp f;
  const auto device = bootloader("usb:2", "1-2");
  // The run is put in Flashing first; otherwise the reports below would be sent but not stored.
  f.run().inner.lock()->state = fs::Flashing{device, dorn::core::FlashProgress{}};
  struct Case {
    dorn::core::FlashProgress progress;
    std::string json;
  };
  // The counts 0x800 and 0x4800 must appear as 2048 and 18432, showing that bytes pass through
  // unscaled. The zero totals of the later phases are kept as zero, not omitted.
  const Case cases[] = {
      {{dorn::core::FlashPhase::Erasing, 0x800, 0x4800}, R"({"phase":"Erasing","bytes":2048,"total":18432})"},
      {{dorn::core::FlashPhase::Resetting, 0, 0}, R"({"phase":"Resetting","bytes":0,"total":0})"},
      {{dorn::core::FlashPhase::Complete, 0, 0}, R"({"phase":"Complete","bytes":0,"total":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // take() below drains the heard list, so each pass sees only the event from its own report.
    emit_flash_progress(f.app, c.progress);
    // Exactly one event per report, and no "flash-state" event alongside it.
    EXPECT_EQ(f.heard->take(), (std::vector<std::pair<std::string, std::string>>{{"flash-progress", c.json}}));
    // The stored progress is replaced by the latest report, not merged with the earlier one.
    EXPECT_EQ(f.run().inner.lock()->state, FlashState(fs::Flashing{device, c.progress}));
  }
  // After the flash left Flashing the report still goes out and changes nothing.
  f.run().inner.lock()->state = fs::Complete{};
  // A report that arrives after the run has moved to Complete.
  emit_flash_progress(f.app, {dorn::core::FlashPhase::Writing, 1, 2});
  // The list was drained in the last pass, so a count of one shows this report was still sent.
  EXPECT_EQ(f.heard->named("flash-progress").size(), 1u);
  // The state stays Complete; the report did not pull the run back into Flashing.
  EXPECT_EQ(f.run().inner.lock()->state, FlashState(fs::Complete{}));
}

}  // namespace
}  // namespace corvane
