// What a keyboard session makes of the keyboard's messages, and of the freeze record it reads.
//
// The input's first byte picks the model whose key list turns key positions into key indexes; the
// rest is a message as received, and also a freeze record, each copied into a buffer of exactly its
// size, so a read past the end is caught. Invariants: a message gives an event exactly when its kind
// is one the session passes on, and the event carries the message's values; a key gives its first
// index in the model's key list, and no event when the list lacks it; a freeze record reads exactly
// when it is 36 bytes or more and starts "NFRZ", with the unread flag and the count at bytes 10 and 11.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "check.h"
#include "cvn/transport/session_events.h"
#include "dorn/hid_proto/codec.h"

namespace {

using namespace cvn::transport;
namespace hp = dorn::hid_proto;

void check_event(const hp::HidMessage& message, const std::optional<ConnectionEvent>& got,
                 std::span<const KeyShape> keys) {
  if (const auto* layout = std::get_if<hp::Layout>(&message)) {
    FUZZ_CHECK(got && *got == ConnectionEvent(Handshake{layout->layout_id, layout->revision_id, std::nullopt}));
  } else if (const auto* version = std::get_if<hp::ProtocolVersion>(&message)) {
    FUZZ_CHECK(got && *got == ConnectionEvent(event::ProtocolVersion{version->version}));
  } else if (const auto* layer = std::get_if<hp::Layer>(&message)) {
    FUZZ_CHECK(got && *got == ConnectionEvent(event::LayerChanged{layer->layer}));
  } else if (const auto* key = std::get_if<hp::Key>(&message)) {
    size_t first = keys.size();
    for (size_t i = 0; i < keys.size() && first == keys.size(); ++i)
      if (keys[i].row == key->row && keys[i].col == key->col) first = i;
    if (first == keys.size()) {
      FUZZ_CHECK(!got);
    } else {
      FUZZ_CHECK(got && *got == ConnectionEvent(event::Key{static_cast<uint16_t>(first), key->pressed}));
    }
  } else if (const auto* telemetry = std::get_if<hp::BatteryTelemetry>(&message)) {
    FUZZ_CHECK(got);
    const auto* t = std::get_if<event::Telemetry>(&*got);
    FUZZ_CHECK(t != nullptr);
    FUZZ_CHECK(t->trrs == telemetry->trrs && !t->battery.keyboard);
    FUZZ_CHECK(t->battery.left == telemetry->left_level && t->battery.right == telemetry->right_level);
    FUZZ_CHECK(!t->battery.left || *t->battery.left <= 100);
    FUZZ_CHECK(!t->battery.right || *t->battery.right <= 100);
    FUZZ_CHECK(t->battery.left_charging == telemetry->left_charging);
    FUZZ_CHECK(t->battery.right_charging == telemetry->right_charging);
    FUZZ_CHECK(!t->battery.charge_unstable || telemetry->charger_stability);
  } else if (const auto* radio = std::get_if<hp::RadioInfo>(&message)) {
    FUZZ_CHECK(got);
    const auto* r = std::get_if<event::RadioInfo>(&*got);
    FUZZ_CHECK(r != nullptr);
    FUZZ_CHECK(r->left.has_value() == radio->left.has_value() && r->right.has_value() == radio->right.has_value());
    if (r->left) FUZZ_CHECK(r->left->hash == radio->left->hash && !r->left->version.empty());
    if (r->right) FUZZ_CHECK(r->right->tag == radio->right->tag && r->right->confirmed == radio->right->confirmed);
  } else if (std::holds_alternative<hp::LinkClosed>(message)) {
    FUZZ_CHECK(got && *got == ConnectionEvent(event::Closed{CloseReason{CloseReason::Kind::DeviceLost, std::nullopt}}));
  } else if (std::holds_alternative<hp::SmartLayerToggle>(message)) {
    FUZZ_CHECK(got && std::holds_alternative<event::SmartLayerToggle>(*got));
  } else if (std::holds_alternative<hp::SmartLayerTrigger>(message)) {
    FUZZ_CHECK(got && std::holds_alternative<event::SmartLayerTrigger>(*got));
  } else if (std::holds_alternative<hp::PairingFailed>(message)) {
    FUZZ_CHECK(got && std::holds_alternative<event::PairingFailed>(*got));
  } else {
    FUZZ_CHECK(!got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 6;
  const auto model = pick == 5 ? std::nullopt : std::optional(static_cast<dorn::core::KeyboardModel>(pick));
  const auto keys = profile_for_model(model).keys;
  auto exact = std::make_unique<uint8_t[]>(size - 1);
  std::copy(data + 1, data + size, exact.get());
  const std::span<const uint8_t> bytes(exact.get(), size - 1);

  if (auto decoded = hp::decode_message(bytes); decoded.message) {
    const hp::HidMessage message = *decoded.message;
    check_event(message, session_event_from_message(std::move(*decoded.message), keys), keys);
  }

  const auto freeze = freeze_record_from(bytes);
  const bool marked = bytes.size() >= 36 && std::memcmp(bytes.data(), "NFRZ", 4) == 0;
  FUZZ_CHECK(freeze.has_value() == marked);
  if (freeze) FUZZ_CHECK(freeze->unread == ((bytes[10] & 1) != 0) && freeze->freezes == bytes[11]);
  return 0;
}
