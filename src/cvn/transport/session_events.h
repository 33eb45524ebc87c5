#pragma once
// What a keyboard session tells the live connection: the connection events, and the per-model key
// lists that turn a key message's matrix position into a key index.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/transport/device.h"
#include "dorn/hid_proto/message.h"

namespace cvn::transport {

struct ConnectionError {
  enum class Kind { DeviceNotFound, Unsupported, Wireless, WirelessFirmware, PractiqUnavailable, PairingFailed,
                    AccessDenied, Transport };
  Kind kind = Kind::Transport;
  std::string text;  // AccessDenied and Transport only
  bool operator==(const ConnectionError&) const = default;
};

struct CloseReason {
  enum class Kind { Failed, Requested, DeviceLost };
  Kind kind = Kind::Requested;
  std::optional<ConnectionError> error;  // Failed only
  bool operator==(const CloseReason&) const = default;
};

struct Handshake {
  std::string layout_id;
  std::string revision_id;
  std::optional<uint8_t> protocol_version;
  bool operator==(const Handshake&) const = default;
};

struct LeftRadio {
  bool confirmed = false;
  std::string version;
  std::array<uint8_t, 8> hash{};
  bool operator==(const LeftRadio&) const = default;
};
struct RightRadio {
  bool confirmed = false;
  std::array<uint8_t, 8> tag{};
  bool operator==(const RightRadio&) const = default;
};

namespace event {
// Opened and Moved are built by the live connection itself, never by a session.
struct Opened {
  DeviceInfo device;
  bool operator==(const Opened&) const = default;
};
struct Moved {
  DeviceInfo device;
  bool operator==(const Moved&) const = default;
};
struct ProtocolVersion {
  uint8_t version = 0;
  bool operator==(const ProtocolVersion&) const = default;
};
struct LayerChanged {
  uint8_t layer = 0;
  bool operator==(const LayerChanged&) const = default;
};
struct Key {
  uint16_t index = 0;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};
struct SmartLayerToggle { bool operator==(const SmartLayerToggle&) const = default; };
struct SmartLayerTrigger { bool operator==(const SmartLayerTrigger&) const = default; };
struct PairingFailed { bool operator==(const PairingFailed&) const = default; };
struct Telemetry {
  std::optional<bool> trrs;
  Battery battery;
  bool operator==(const Telemetry&) const = default;
};
struct RadioInfo {
  std::optional<LeftRadio> left;
  std::optional<RightRadio> right;  // present exactly when the keyboard reported its right half
  bool operator==(const RadioInfo&) const = default;
};
struct FreezeRecord {
  bool unread = false;
  uint8_t freezes = 0;
  bool operator==(const FreezeRecord&) const = default;
};
struct Closed {
  CloseReason reason;
  bool operator==(const Closed&) const = default;
};
}  // namespace event

using ConnectionEvent =
    std::variant<event::Opened, event::Moved, Handshake, event::ProtocolVersion, event::LayerChanged, event::Key,
                 event::SmartLayerToggle, event::SmartLayerTrigger, event::PairingFailed, event::Telemetry,
                 event::RadioInfo, event::FreezeRecord, event::Closed>;

// One key of a model's key list. Its position in the list is the key's index.
struct KeyShape {
  uint32_t kind = 2;  // 2 plain, 1 rotated about an origin
  float origin_x = 0, origin_y = 0, angle = 0;
  float x = 0, y = 0, width = 1, height = 1;
  uint8_t row = 0;
  uint8_t col = 0;
};

static_assert(sizeof(KeyShape) == 36, "one key list entry is 36 bytes");

struct KeyboardProfile {
  std::string_view slug;
  std::string_view display_name;
  std::span<const KeyShape> keys;
  std::optional<uint16_t> left_half_keys;
};

// The profile of a model index; a Bluetooth keyboard always gets the Pellion profile.
[[nodiscard]] const KeyboardProfile& profile_for_model(std::optional<dorn::core::KeyboardModel> model);
const KeyboardProfile& skelmir_qv_profile();
const KeyboardProfile& fennic_qv_profile();
const KeyboardProfile& quarrender_profile();
const KeyboardProfile& pellion_profile();

// The freeze record's length, as it is read.
inline constexpr size_t kFreezeRecordBytes = 36;
// What a freeze record read from the keyboard says: "NFRZ" and then, at bytes 10 and 11, whether
// the last freeze is unread and how many there were. None for a record that is shorter or not
// marked so.
[[nodiscard]] std::optional<event::FreezeRecord> freeze_record_from(std::span<const uint8_t> record);

// At most one event for one message; messages that give none are dropped.
[[nodiscard]] std::optional<ConnectionEvent> session_event_from_message(dorn::hid_proto::HidMessage message,
                                                          std::span<const KeyShape> keys);

}  // namespace cvn::transport
