/*
 * Builds the fixed key lists and profiles for each model, and turns a decoded keyboard message
 * into at most one connection event. Each key list is made by chaining KeyList calls, and the
 * order of those calls fixes every key's index. Each list is built once behind a function-local
 * static and reaches its profile as a span. session_event_from_message finds a key message's index
 * in such a list by row and column, while freeze_record_from parses a raw freeze record on its
 * own.
 */
#include "cvn/transport/session_events.h"

#include <cstring>
#include <vector>

#include "dorn/hid_proto/codec.h"

namespace cvn::transport {
namespace {

namespace hp = dorn::hid_proto;

// Builds a key list from runs of matrix positions, laid out on a plain grid.
class KeyList {
 public:
  // Adds columns first_col to last_col of row r, both inclusive and in that order; the int counter
  // keeps a last_col of 255 from looping forever.
  KeyList& row(uint8_t r, uint8_t first_col, uint8_t last_col) {
    for (int c = first_col; c <= last_col; ++c) add(r, static_cast<uint8_t>(c));
    return *this;
  }
  // Like row, but runs down one column: rows first_row to last_row, both inclusive.
  KeyList& col(uint8_t c, uint8_t first_row, uint8_t last_row) {
    for (int r = first_row; r <= last_row; ++r) add(static_cast<uint8_t>(r), c);
    return *this;
  }
  KeyList& key(uint8_t r, uint8_t c) {
    add(r, c);
    return *this;
  }
  // Marks an entry already added as rotated (kind 1) about (ox, oy) by angle. The index counts
  // every add before it, so this call must come after the key it names.
  KeyList& rotate(size_t index, float ox, float oy, float angle) {
    keys_[index].kind = 1;
    keys_[index].origin_x = ox;
    keys_[index].origin_y = oy;
    keys_[index].angle = angle;
    return *this;
  }
  std::vector<KeyShape> done() { return std::move(keys_); }

 private:
  // Each key sits on one grid cell at x = column and y = row, keeping KeyShape's default width and
  // height of 1.
  void add(uint8_t r, uint8_t c) {
    KeyShape k;
    k.row = r;
    k.col = c;
    k.x = c;
    k.y = r;
    keys_.push_back(k);
  }
  std::vector<KeyShape> keys_;
};

// The key lists and profiles are made once and never destroyed: a thread still at work when the
// program ends may read them.
const std::vector<KeyShape>& skelmir_keys() {
  // Indices follow the call order: column 0 rows 0–6 get indices 0–6, and column 1 starts at 7.
  // The entries up to key(1, 5) number 38, the same as the profile's left_half_keys.
  static const auto& keys = *new std::vector<KeyShape>(KeyList()
                               .col(0, 0, 6).col(1, 0, 6).col(2, 0, 5).col(3, 0, 6).col(4, 0, 4)
                               .key(5, 5).key(6, 5).key(4, 5).key(3, 5).key(2, 5).key(1, 5)
                               .col(0, 7, 13).col(1, 7, 13).col(2, 8, 13).col(3, 7, 13).col(4, 9, 13)
                               .key(7, 5).key(8, 5).key(9, 5).key(12, 5).key(11, 5).key(10, 5)
                               .done());
  return keys;
}

const std::vector<KeyShape>& fennic_keys() {
  // Rows are not added in order: row 4 follows row 0, so row 4 col 0 has index 6 and row 1 col 0
  // has index 12.
  static const auto& keys = *new std::vector<KeyShape>(KeyList()
                               .row(0, 0, 5).row(4, 0, 5).row(1, 0, 5).row(5, 0, 5).row(2, 0, 5).row(6, 0, 5)
                               .row(3, 0, 2).row(7, 3, 5).row(7, 0, 2).row(3, 3, 4)
                               .done());
  return keys;
}

const std::vector<KeyShape>& quarrender_keys() {
  // key(5, 3) comes before row(5, 0, 2), so (5, 3) gets index 32 and (5, 0) gets index 33. The
  // list has 36 entries, matching the profile's 36.
  static const auto& keys = *new std::vector<KeyShape>(KeyList()
                               .row(0, 0, 6).row(1, 0, 6).row(2, 0, 6).row(3, 0, 5).row(4, 0, 4).key(5, 3).row(5, 0, 2)
                               .row(6, 0, 6).row(7, 0, 6).row(8, 0, 6).row(9, 1, 6).row(10, 2, 6).row(11, 3, 6)
                               .done());
  return keys;
}

const std::vector<KeyShape>& pellion_keys() {
  // The list has 52 entries. The rotations land on indices 24 and 25 (row 5, columns 0 and 1) and
  // on the last two, 50 and 51 (row 11, columns 5 and 6), with angles 30 and -30 about separate
  // origins.
  static const auto& keys = *new std::vector<KeyShape>(KeyList()
                               .row(0, 1, 6).row(1, 1, 6).row(2, 1, 6).row(3, 1, 5).key(4, 4).row(5, 0, 1)
                               .row(6, 0, 5).row(7, 0, 5).row(8, 0, 5).key(10, 2).row(9, 1, 5).row(11, 5, 6)
                               .rotate(24, 5.5f, 4.6f, 30).rotate(25, 5.5f, 4.6f, 30)
                               .rotate(50, 10.5f, 4.6f, -30).rotate(51, 10.5f, 4.6f, -30)
                               .done());
  return keys;
}

// Scans the list in order and returns the first entry with this row and column. It returns none
// when the position is missing, and always none for an empty list.
std::optional<uint16_t> key_index(std::span<const KeyShape> keys, uint8_t row, uint8_t col) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].row == row && keys[i].col == col) return static_cast<uint16_t>(i);
  return std::nullopt;
}

}  // namespace

const KeyboardProfile& skelmir_qv_profile() {
  // skelmir_keys returns a vector that is never freed, so the span held in the profile stays valid
  // for the whole run.
  static const KeyboardProfile& p = *new KeyboardProfile{"skelmir-qv", "Skelmir QV", skelmir_keys(), 38};
  return p;
}
const KeyboardProfile& fennic_qv_profile() {
  static const KeyboardProfile& p = *new KeyboardProfile{"fennic-qv", "Fennic QV", fennic_keys(), std::nullopt};
  return p;
}
const KeyboardProfile& quarrender_profile() {
  static const KeyboardProfile& p = *new KeyboardProfile{"quarrender", "Quarrender", quarrender_keys(), 36};
  return p;
}
const KeyboardProfile& pellion_profile() {
  static const KeyboardProfile& p = *new KeyboardProfile{"pellion", "Pellion", pellion_keys(), 26};
  return p;
}

const KeyboardProfile& profile_for_model(std::optional<dorn::core::KeyboardModel> model) {
  // An absent model falls to the Pellion case, and both Pellion models share one profile.
  switch (model.value_or(dorn::core::KeyboardModel::Pellion)) {
    case dorn::core::KeyboardModel::SkelmirQv: return skelmir_qv_profile();
    case dorn::core::KeyboardModel::FennicQv: return fennic_qv_profile();
    case dorn::core::KeyboardModel::Quarrender: return quarrender_profile();
    case dorn::core::KeyboardModel::Pellion:
    case dorn::core::KeyboardModel::WirelessPellion: return pellion_profile();
  }
  // Reached only for a model value outside the listed enumerators; it also gets the Pellion
  // profile.
  return pellion_profile();
}

std::optional<event::FreezeRecord> freeze_record_from(std::span<const uint8_t> r) {
  // A record shorter than kFreezeRecordBytes is rejected before the marker is compared, so reading
  // bytes 10 and 11 stays inside it.
  if (r.size() < kFreezeRecordBytes || std::memcmp(r.data(), "NFRZ", 4) != 0) return std::nullopt;
  // Only bit 0 of byte 10 counts: a byte of 0x03 gives unread = true. Byte 11 is taken as the
  // freeze count unchanged.
  return event::FreezeRecord{(r[10] & 1) != 0, r[11]};
}

std::optional<ConnectionEvent> session_event_from_message(hp::HidMessage message, std::span<const KeyShape> keys) {
  return std::visit(
      [&](auto& m) -> std::optional<ConnectionEvent> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, hp::Layout>) {
          // A layout message carries no version; the protocol version arrives in its own message,
          // so this field stays empty here.
          return Handshake{std::move(m.layout_id), std::move(m.revision_id), std::nullopt};
        } else if constexpr (std::is_same_v<M, hp::ProtocolVersion>) {
          return event::ProtocolVersion{m.version};
        } else if constexpr (std::is_same_v<M, hp::Layer>) {
          return event::LayerChanged{m.layer};
        } else if constexpr (std::is_same_v<M, hp::Key>) {
          auto index = key_index(keys, m.row, m.col);
          // A key at a matrix position the model's list lacks yields no event, so the press is
          // dropped.
          if (!index) return std::nullopt;
          return event::Key{*index, m.pressed};
        } else if constexpr (std::is_same_v<M, hp::SmartLayerToggle>) {
          return event::SmartLayerToggle{};
        } else if constexpr (std::is_same_v<M, hp::SmartLayerTrigger>) {
          return event::SmartLayerTrigger{};
        } else if constexpr (std::is_same_v<M, hp::PairingFailed>) {
          return event::PairingFailed{};
        } else if constexpr (std::is_same_v<M, hp::BatteryTelemetry>) {
          event::Telemetry t;
          t.trrs = m.trrs;
          t.battery.left = m.left_level;
          t.battery.right = m.right_level;
          t.battery.left_charging = m.left_charging;
          t.battery.right_charging = m.right_charging;
          // Counts as unstable only when the stability field is present, is not flagged other, and
          // has value 1 or 2; an absent field reads as stable.
          t.battery.charge_unstable = m.charger_stability && !m.charger_stability->other &&
                                      (m.charger_stability->value == 1 || m.charger_stability->value == 2);
          return t;
        } else if constexpr (std::is_same_v<M, hp::RadioInfo>) {
          event::RadioInfo r;
          // Each radio half is filled only when the message carries it. The left half's version is
          // formatted as text from its three parts.
          if (m.left) r.left = LeftRadio{m.left->confirmed, hp::version_text(m.left->major, m.left->minor, m.left->revision), m.left->hash};
          if (m.right) r.right = RightRadio{m.right->confirmed, m.right->tag};
          return r;
        } else if constexpr (std::is_same_v<M, hp::LinkClosed>) {
          // A closed link is reported as a lost device, with no error attached.
          return event::Closed{CloseReason{CloseReason::Kind::DeviceLost, std::nullopt}};
        } else {
          // Every other message type gives no event.
          return std::nullopt;
        }
      },
      message);
}

}  // namespace cvn::transport
