/*
 * Builds one Sample from an optional telemetry answer and an optional charge telemetry answer.
 * half fills each side, taking level, charging and vbus from telemetry and the electrical readings
 * from charge telemetry, so either answer can be missing and the fields it would supply stay
 * empty. The USB charge policy comes from telemetry alone, and combinedSoc is left empty.
 */
#include "cvn/transport/battery_sample.h"

#include <fmt/format.h>

namespace cvn::transport {
namespace {

namespace hp = dorn::hid_proto;

// A source of kind Other counts as no source, so a fallback can still fill it.
std::optional<hp::LinkSource> known(const std::optional<hp::LinkSource>& s) {
  if (s && s->kind() != hp::LinkSource::Kind::Other) return s;
  return std::nullopt;
}

HalfSample half(const hp::BatteryTelemetry* t, bool left, const hp::HalfCharge* c) {
  HalfSample h;
  if (t) {
    h.soc = left ? t->left_level : t->right_level;
    h.charging = left ? t->left_charging : t->right_charging;
    h.vbus = left ? t->left_vbus : t->right_vbus;
  }
  if (c) {
    h.voltage_mv = c->voltage_mv;
    h.current_ma = c->current_ma;
    h.temp_cdeg = c->temp_cdeg;
    h.tte_min = c->tte_min;
    h.ttf_min = c->ttf_min;
    h.chg_status = c->charger_flags;
    h.chg_error = c->chg_error;
    h.chg_sensor = c->chg_sensor;
    h.source = known(c->source);
  }
  // The charge telemetry's source wins; the telemetry's own per-side source is used only when that
  // is missing or Other.
  if (!h.source && t) h.source = known(left ? t->left_source : t->right_source);
  return h;
}

}  // namespace

std::string charge_state_text(uint8_t code) {
  switch (code) {
    case 0: return "battery";
    case 1: return "floor";
    case 2: return "charging";
    case 3: return "full";
    // An unlisted code keeps its number in the text, e.g. 7 gives "state 7".
    default: return fmt::format("state {}", code);
  }
}

Sample build_sample(uint64_t t, const std::optional<hp::BatteryTelemetry>& telemetry,
                    const std::optional<hp::ChargeTelemetry>& charge, std::vector<std::string> errors) {
  Sample s;
  s.t = t;
  s.errors = std::move(errors);
  const hp::BatteryTelemetry* tel = telemetry ? &*telemetry : nullptr;
  s.left = half(tel, true, charge ? &charge->left : nullptr);
  s.right = half(tel, false, charge ? &charge->right : nullptr);
  if (tel) {
    ChargePolicy p;
    p.charge_limit_ma = tel->charge_limit_ma;
    p.charge_current_ma = tel->charge_current_ma;
    if (tel->charge_state) p.charge_state = charge_state_text(tel->charge_state->value);
    // The policy is set only when at least one of its fields is present, so telemetry without
    // policy fields leaves usb empty rather than holding an empty policy.
    if (p.charge_state || p.charge_limit_ma || p.charge_current_ma) s.usb = std::move(p);
  }
  return s;
}

}  // namespace cvn::transport
