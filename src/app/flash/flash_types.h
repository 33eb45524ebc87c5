/*
 * Declares the records the flash view receives during a cable flash or a wireless update, and
 * tells the JSON layer and the TypeScript generator how to write each one. FlashSnapshot wraps a
 * FlashState variant whose update states carry an UpdateRun, which nests steps, chip transfers, an
 * optional wait note and reverts. Enumerations become their bare names through DescribeEnum
 * tables. WithHalf, RevertStep, Revert and UpdateFailureKind get hand-written codecs that switch
 * to an object or array form when extra data is present, each with matching TypeScript text.
 * Structs with plain fields are listed through Describe, so their keys follow declaration order.
 */
#pragma once
// The flash run's records as the flash view receives them: the snapshot, its state with every nested
// record of a wireless update, the progress of one transfer.
//
// JSON: compact, keys in field order; an enumeration value without fields is its bare name, a variant
// with fields an object whose only key is the variant's name; a variant carrying one half is
// {"Name": "Left"}; a missing optional is null.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/connection/device_map.h"
#include "dorn/core/half.h"
#include "base/json.h"
#include "dorn/core/firmware/descriptor.h"
#include "dorn/core/firmware/image.h"
#include "dorn/core/flash/dfu.h"
#include "dorn/core/flash/halfkay.h"
#include "dorn/core/flash/open.h"
#include "dorn/core/flash/progress.h"
#include "dorn/core/listing.h"
#include "dorn/core/transport_error.h"
#include "dorn/core/usb.h"
#include "dorn/core/usb_handle.h"
#include "dorn/update/update_events.h"
#include "dorn/update/records.h"
#include "framework/ts_types.h"

namespace corvane {

// The activity log's target of firmware updates.
inline constexpr std::string_view kUpdateLog = "corvane::update";

// Carried by flash_state::Failed, where it defaults to Other, and written as its bare name, e.g.
// "NoDriver".
enum class FlashErrorKind : uint8_t { Disconnected, WrongFirmware, AccessDenied, NoDriver, Other };

// ---- The record of a wireless update ----

enum class UpdatePlan : uint8_t { CableBundle, BluetoothBundle, BluetoothKeyboard };
// Status of one entry in UpdateRun::steps.
enum class StepStatus : uint8_t { Pending, Current, Done, Skipped, Failed };
// Status of one entry in UpdateRun::chips, kept beside that chip's progress.
enum class TransferStatus : uint8_t { Waiting, Running, Done, Failed };

// A name that some variants extend with the half they concern.
template <class Kind>
struct WithHalf {
  // Written through DescribeEnum<Kind>, so its JSON word is the enumerator's own spelled name.
  Kind kind{};
  std::optional<dorn::core::Half> half;  // set only for the variants that carry one
  bool operator==(const WithHalf&) const = default;
};

// The JSON and TypeScript names come from DescribeEnum's "UpdatePhase", so the wrapped form is
// declared as UpdatePhaseValue.
enum class UpdatePhaseKind : uint8_t {
  Connecting, Reading, OpeningSession, Declaring, Writing, Restarting, WaitingForRight, Verifying, Confirming,
  Confirmed, Reverting, WaitingForKeyboard
};
enum class ChipKind : uint8_t { Stm32, Nrf };
enum class UpdateWaitKind : uint8_t {
  Connecting, RightRestart, HalvesRestart, Confirming, Bootloader, RightHalf, RightHalfCable, KeyboardRestart
};
using UpdatePhase = WithHalf<UpdatePhaseKind>;  // Writing and Restarting carry a half
using Chip = WithHalf<ChipKind>;                // Nrf carries a half
using UpdateWait = WithHalf<UpdateWaitKind>;    // Connecting carries a half

// kind defaults to Unreachable. The codec reads failure only when kind is Failed, so text left in
// failure under another kind never reaches JSON.
struct RevertStep {
  enum class Kind : uint8_t { Unreachable, Restarting, Failed } kind = Kind::Unreachable;
  std::string failure;  // Failed only
  bool operator==(const RevertStep&) const = default;
};

// One row of the run's step list, written as {"phase": ..., "status": ...} with the phase in its
// WithHalf form.
struct UpdateStep {
  UpdatePhase phase;
  StepStatus status = StepStatus::Pending;
  bool operator==(const UpdateStep&) const = default;
};

// The defaulted equality compares both kind and half, so {Nrf, Left} and {Nrf, Right} count as
// different chips.
struct ChipTransfer {
  Chip chip;
  TransferStatus status = TransferStatus::Waiting;
  dorn::core::FlashProgress progress;
  bool operator==(const ChipTransfer&) const = default;
};

// Written as an object with wait first, then message. UpdateRun::wait holds at most one note and
// is null in JSON when absent.
struct WaitNote {
  UpdateWait wait;
  std::string message;
  bool operator==(const WaitNote&) const = default;
};

// half defaults to Left and step to Unreachable. The JSON form is the two-element array [half,
// step], e.g. ["Right", {"Failed": "timeout"}].
struct Revert {
  dorn::core::Half half = dorn::core::Half::Left;
  RevertStep step;
  bool operator==(const Revert&) const = default;
};

// Everything the view shows of one wireless update. JSON keys run plan, steps, chips, wait,
// reverts, force, outcome; an unset wait or outcome is written as null, so a run with no outcome
// yet carries "outcome": null.
struct UpdateRun {
  UpdatePlan plan = UpdatePlan::CableBundle;
  std::vector<UpdateStep> steps;
  std::vector<ChipTransfer> chips;
  std::optional<WaitNote> wait;
  std::vector<Revert> reverts;
  bool force = false;
  std::optional<dorn::update::UpdateOutcome> outcome;
  bool operator==(const UpdateRun&) const = default;
};

// kind defaults to Other. halves is written only for NotReverted and NotConfirmed, e.g.
// {"NotConfirmed": {"halves": ["Left", "Right"]}}; every other kind becomes its bare name, and any
// halves it holds are dropped.
struct UpdateFailureKind {
  enum class Kind : uint8_t {
    Bundle, NoBootloader, AccessDenied, LowBattery, RadioLinkDown, Downgrade, Rejected, HalfGone, Reverted,
    NotReverted, NotConfirmed, NotBackOnUsb, Cancelled, Other
  } kind = Kind::Other;
  std::vector<dorn::core::Half> halves;  // NotReverted and NotConfirmed only
  bool operator==(const UpdateFailureKind&) const = default;
};

// Paired with the run in flash_state::UpdateFailed. half is null in JSON when unset, and kind uses
// the hand-written UpdateFailureKind codec.
struct UpdateFailure {
  UpdateFailureKind kind;
  std::optional<dorn::core::Half> half;
  std::string message;
  bool operator==(const UpdateFailure&) const = default;
};

// ---- The flash state ----

namespace flash_state {
struct SelectingFirmware {
  bool operator==(const SelectingFirmware&) const = default;
};
struct WaitingForBootloader {
  DeviceInfo target;
  bool operator==(const WaitingForBootloader&) const = default;
};
struct Flashing {
  DeviceInfo device;
  dorn::core::FlashProgress progress;
  bool operator==(const Flashing&) const = default;
};
struct Complete {
  bool operator==(const Complete&) const = default;
};
struct Failed {
  std::string error;
  FlashErrorKind kind = FlashErrorKind::Other;
  bool operator==(const Failed&) const = default;
};
// Unlike Updated and UpdateFailed, this state also names the device being written, next to the
// run.
struct Updating {
  DeviceInfo device;
  UpdateRun run;
  bool operator==(const Updating&) const = default;
};
struct Updated {
  UpdateRun run;
  bool operator==(const Updated&) const = default;
};
struct UpdateFailed {
  UpdateRun run;
  UpdateFailure failure;
  bool operator==(const UpdateFailed&) const = default;
};
}  // namespace flash_state

// In variant order: the index is the state's number.
using FlashState = std::variant<flash_state::SelectingFirmware, flash_state::WaitingForBootloader,
                                flash_state::Flashing, flash_state::Complete, flash_state::Failed,
                                flash_state::Updating, flash_state::Updated, flash_state::UpdateFailed>;

// While one of these runs, the prepared firmware and the state stay as they are.
inline bool is_running(const FlashState& s) {
  return std::holds_alternative<flash_state::Flashing>(s) || std::holds_alternative<flash_state::Updating>(s);
}

// The payload of "flash-state" and the reply of get_flash, flash_cancel, flash_reset and flash_start.
struct FlashSnapshot {
  // Describe lists these in the same order, so the JSON keys are state, firmware, revision, and a
  // missing firmware is null.
  FlashState state;
  std::optional<dorn::core::FirmwareDescriptor> firmware;
  uint64_t revision = 0;
};

// The layout a keyboard ran when the flash page took hold of it.
using HeldLayout = LayoutIdentity;

// held defaults to false. device and layout are optional, so a hold can name only the device id.
struct FlashHold {
  DeviceId device_id;
  std::optional<DeviceInfo> device;
  std::optional<HeldLayout> layout;
  bool held = false;
};

}  // namespace corvane

// ---- Codecs ----

#define CORVANE_ENUM_WORD(E, V) std::pair { E::V, std::string_view(#V) }

// CORVANE_ENUM_WORD pairs each enumerator with its own spelling through the # operator, so
// renaming an enumerator also renames its JSON word. This table lists them in the enumeration's
// order.
template <>
struct base::json::DescribeEnum<corvane::FlashErrorKind> {
  using E = corvane::FlashErrorKind;
  static constexpr std::string_view name = "FlashErrorKind";
  static constexpr std::array variants = {CORVANE_ENUM_WORD(E, Disconnected), CORVANE_ENUM_WORD(E, WrongFirmware),
                                          CORVANE_ENUM_WORD(E, AccessDenied), CORVANE_ENUM_WORD(E, NoDriver),
                                          CORVANE_ENUM_WORD(E, Other)};
};

// Left and Right are also the words that WithHalf, Revert and UpdateFailureKind embed.
template <>
struct base::json::DescribeEnum<dorn::core::Half> {
  using E = dorn::core::Half;
  static constexpr std::string_view name = "Half";
  static constexpr std::array variants = {CORVANE_ENUM_WORD(E, Left), CORVANE_ENUM_WORD(E, Right)};
};

template <>
struct base::json::DescribeEnum<corvane::UpdatePlan> {
  using E = corvane::UpdatePlan;
  static constexpr std::string_view name = "UpdatePlan";
  static constexpr std::array variants = {CORVANE_ENUM_WORD(E, CableBundle), CORVANE_ENUM_WORD(E, BluetoothBundle),
                                          CORVANE_ENUM_WORD(E, BluetoothKeyboard)};
};

template <>
struct base::json::DescribeEnum<corvane::StepStatus> {
  using E = corvane::StepStatus;
  static constexpr std::string_view name = "StepStatus";
  static constexpr std::array variants = {CORVANE_ENUM_WORD(E, Pending), CORVANE_ENUM_WORD(E, Current),
                                          CORVANE_ENUM_WORD(E, Done), CORVANE_ENUM_WORD(E, Skipped),
                                          CORVANE_ENUM_WORD(E, Failed)};
};

template <>
struct base::json::DescribeEnum<corvane::TransferStatus> {
  using E = corvane::TransferStatus;
  static constexpr std::string_view name = "TransferStatus";
  static constexpr std::array variants = {CORVANE_ENUM_WORD(E, Waiting), CORVANE_ENUM_WORD(E, Running),
                                          CORVANE_ENUM_WORD(E, Done), CORVANE_ENUM_WORD(E, Failed)};
};

template <>
struct base::json::DescribeEnum<dorn::update::UpdateOutcome> {
  using E = dorn::update::UpdateOutcome;
  static constexpr std::string_view name = "UpdateOutcome";
  static constexpr std::array variants = {CORVANE_ENUM_WORD(E, Flashed), CORVANE_ENUM_WORD(E, UpToDate)};
};

template <>
struct base::json::DescribeEnum<corvane::UpdatePhaseKind> {
  using E = corvane::UpdatePhaseKind;
  // The table is named UpdatePhase rather than UpdatePhaseKind, so the WithHalf type built from it
  // is declared as UpdatePhaseValue.
  static constexpr std::string_view name = "UpdatePhase";
  static constexpr std::array variants = {
      CORVANE_ENUM_WORD(E, Connecting),      CORVANE_ENUM_WORD(E, Reading),    CORVANE_ENUM_WORD(E, OpeningSession),
      CORVANE_ENUM_WORD(E, Declaring),       CORVANE_ENUM_WORD(E, Writing),    CORVANE_ENUM_WORD(E, Restarting),
      CORVANE_ENUM_WORD(E, WaitingForRight), CORVANE_ENUM_WORD(E, Verifying),  CORVANE_ENUM_WORD(E, Confirming),
      CORVANE_ENUM_WORD(E, Confirmed),       CORVANE_ENUM_WORD(E, Reverting),  CORVANE_ENUM_WORD(E, WaitingForKeyboard)};
};

template <>
struct base::json::DescribeEnum<corvane::ChipKind> {
  using E = corvane::ChipKind;
  // Gives the WithHalf TypeScript type the name ChipValue.
  static constexpr std::string_view name = "Chip";
  static constexpr std::array variants = {CORVANE_ENUM_WORD(E, Stm32), CORVANE_ENUM_WORD(E, Nrf)};
};

template <>
struct base::json::DescribeEnum<corvane::UpdateWaitKind> {
  using E = corvane::UpdateWaitKind;
  // Gives the WithHalf TypeScript type the name UpdateWaitValue.
  static constexpr std::string_view name = "UpdateWait";
  static constexpr std::array variants = {
      CORVANE_ENUM_WORD(E, Connecting),   CORVANE_ENUM_WORD(E, RightRestart), CORVANE_ENUM_WORD(E, HalvesRestart),
      CORVANE_ENUM_WORD(E, Confirming),   CORVANE_ENUM_WORD(E, Bootloader),   CORVANE_ENUM_WORD(E, RightHalf),
      CORVANE_ENUM_WORD(E, RightHalfCable), CORVANE_ENUM_WORD(E, KeyboardRestart)};
};

template <>
struct base::json::DescribeEnum<corvane::RevertStep::Kind> {
  using E = corvane::RevertStep::Kind;
  static constexpr std::string_view name = "RevertStepKind";
  static constexpr std::array variants = {CORVANE_ENUM_WORD(E, Unreachable), CORVANE_ENUM_WORD(E, Restarting),
                                          CORVANE_ENUM_WORD(E, Failed)};
};

template <>
struct base::json::DescribeEnum<corvane::UpdateFailureKind::Kind> {
  using E = corvane::UpdateFailureKind::Kind;
  // This name is kept apart from "UpdateFailureKind", which the hand-written union in
  // TsName<UpdateFailureKind> declares for itself.
  static constexpr std::string_view name = "UpdateFailureKindName";
  static constexpr std::array variants = {
      CORVANE_ENUM_WORD(E, Bundle),       CORVANE_ENUM_WORD(E, NoBootloader),  CORVANE_ENUM_WORD(E, AccessDenied),
      CORVANE_ENUM_WORD(E, LowBattery),   CORVANE_ENUM_WORD(E, RadioLinkDown), CORVANE_ENUM_WORD(E, Downgrade),
      CORVANE_ENUM_WORD(E, Rejected),     CORVANE_ENUM_WORD(E, HalfGone),      CORVANE_ENUM_WORD(E, Reverted),
      CORVANE_ENUM_WORD(E, NotReverted),  CORVANE_ENUM_WORD(E, NotConfirmed),  CORVANE_ENUM_WORD(E, NotBackOnUsb),
      CORVANE_ENUM_WORD(E, Cancelled),    CORVANE_ENUM_WORD(E, Other)};
};

#undef CORVANE_ENUM_WORD

// The declaration is fixed text, so any change to the JSON shape FirmwareSource is written in
// needs the same change here.
template <>
struct framework::TsName<dorn::core::FirmwareSource> {
  static std::string ts(TsTypes& types) {
    types.declare("FirmwareSource", "export type FirmwareSource = { File: { name: string } }\n"
                                    "  | { Vexa: { layout_id: string; revision_id: string } } | { Radio: { version: string } };\n");
    return "FirmwareSource";
  }
};

// "Name", or {"Name": "Left"} for a variant that carries a half.
template <class Kind>
struct base::json::Codec<corvane::WithHalf<Kind>> {
  static Json write(const corvane::WithHalf<Kind>& v) {
    Json word = to_json(v.kind);
    // The choice depends only on whether half is set, not on the kind. For example, Writing with
    // Right becomes {"Writing": "Right"}, while Writing with no half stays "Writing".
    if (!v.half) return word;
    return Json{{word.template get<std::string>(), to_json(*v.half)}};
  }
};
// The variants that carry a half, for the interface's types.
template <class Kind>
struct HalfCarriers;
// Only the names listed here get an object form in the TypeScript union built below; the JSON
// codec itself does not consult these lists.
template <>
struct HalfCarriers<corvane::UpdatePhaseKind> {
  static constexpr std::array names = {std::string_view("Writing"), std::string_view("Restarting")};
};
template <>
struct HalfCarriers<corvane::ChipKind> {
  static constexpr std::array names = {std::string_view("Nrf")};
};
template <>
struct HalfCarriers<corvane::UpdateWaitKind> {
  static constexpr std::array names = {std::string_view("Connecting")};
};

template <class Kind>
struct framework::TsName<corvane::WithHalf<Kind>> {
  static std::string ts(TsTypes& types) {
    std::string text = types.ref<Kind>();
    std::string half = types.ref<dorn::core::Half>();
    // Appends one object form per carrier to the bare-word type. For UpdatePhaseKind the result is
    // UpdatePhase | { Writing: Half } | { Restarting: Half }.
    for (auto carrier : HalfCarriers<Kind>::names) text += " | { " + std::string(carrier) + ": " + half + " }";
    // With the Value suffix, the declared name never collides with the bare-word type that the
    // union contains.
    std::string name = std::string(base::json::DescribeEnum<Kind>::name) + "Value";
    types.declare(name, "export type " + name + " = " + text + ";\n");
    return name;
  }
};

// "Unreachable", "Restarting" or {"Failed": text}.
template <>
struct base::json::Codec<corvane::RevertStep> {
  static Json write(const corvane::RevertStep& s) {
    if (s.kind == corvane::RevertStep::Kind::Failed) return Json{{"Failed", s.failure}};
    return to_json(s.kind);
  }
};
template <>
struct framework::TsName<corvane::RevertStep> {
  static std::string ts(TsTypes& types) {
    types.declare("RevertStep", "export type RevertStep = \"Unreachable\" | \"Restarting\" | { Failed: string };\n");
    return "RevertStep";
  }
};

// [half, step].
template <>
struct base::json::Codec<corvane::Revert> {
  static Json write(const corvane::Revert& r) { return Json::array({to_json(r.half), to_json(r.step)}); }
};
template <>
struct framework::TsName<corvane::Revert> {
  static std::string ts(TsTypes& types) {
    // Inlined as a tuple type, e.g. [Half, RevertStep], instead of being declared under a name of
    // its own.
    return "[" + types.ref<dorn::core::Half>() + ", " + types.ref<corvane::RevertStep>() + "]";
  }
};

template <>
struct base::json::Codec<corvane::UpdateFailureKind> {
  static Json write(const corvane::UpdateFailureKind& k) {
    using K = corvane::UpdateFailureKind::Kind;
    if (k.kind == K::NotReverted || k.kind == K::NotConfirmed)
      return Json{{to_json(k.kind).get<std::string>(), Json{{"halves", to_json(k.halves)}}}};
    return to_json(k.kind);
  }
};
template <>
struct framework::TsName<corvane::UpdateFailureKind> {
  static std::string ts(TsTypes& types) {
    // words covers every enumerator's bare name, and the two object forms with halves are appended
    // by hand after it.
    std::string words = types.ref<corvane::UpdateFailureKind::Kind>();
    std::string half = types.ref<dorn::core::Half>();
    types.declare("UpdateFailureKind", "export type UpdateFailureKind = " + words + " | { NotReverted: { halves: " +
                                           half + "[] } } | { NotConfirmed: { halves: " + half + "[] } };\n");
    return "UpdateFailureKind";
  }
};

template <>
struct base::json::Describe<corvane::UpdateStep> {
  using T = corvane::UpdateStep;
  static constexpr std::string_view name = "UpdateStep";
  static constexpr auto fields = std::tuple{field("phase", &T::phase), field("status", &T::status)};
};

template <>
struct base::json::Describe<corvane::ChipTransfer> {
  using T = corvane::ChipTransfer;
  static constexpr std::string_view name = "ChipTransfer";
  static constexpr auto fields =
      std::tuple{field("chip", &T::chip), field("status", &T::status), field("progress", &T::progress)};
};

template <>
struct base::json::Describe<corvane::WaitNote> {
  using T = corvane::WaitNote;
  static constexpr std::string_view name = "WaitNote";
  static constexpr auto fields = std::tuple{field("wait", &T::wait), field("message", &T::message)};
};

template <>
struct base::json::Describe<corvane::UpdateRun> {
  using T = corvane::UpdateRun;
  static constexpr std::string_view name = "UpdateRun";
  static constexpr auto fields =
      std::tuple{field("plan", &T::plan),       field("steps", &T::steps), field("chips", &T::chips),
                 field("wait", &T::wait),       field("reverts", &T::reverts), field("force", &T::force),
                 field("outcome", &T::outcome)};
};

template <>
struct base::json::Describe<corvane::UpdateFailure> {
  using T = corvane::UpdateFailure;
  static constexpr std::string_view name = "UpdateFailure";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("half", &T::half), field("message", &T::message)};
};

// "SelectingFirmware", {"WaitingForBootloader": {"target": ...}}, ...
template <>
struct base::json::Codec<corvane::FlashState> {
  static Json write(const corvane::FlashState& s);
};
template <>
struct framework::TsName<corvane::FlashState> {
  static std::string ts(TsTypes& types);
};

template <>
struct base::json::Describe<corvane::FlashSnapshot> {
  using T = corvane::FlashSnapshot;
  static constexpr std::string_view name = "FlashSnapshot";
  static constexpr auto fields =
      std::tuple{field("state", &T::state), field("firmware", &T::firmware), field("revision", &T::revision)};
};
