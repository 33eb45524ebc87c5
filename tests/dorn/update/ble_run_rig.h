#pragma once
// A bonded Wireless Pellion on BlueZ's stand-in for the update over Bluetooth: an SMP board model
// for each half (the left on the published SMP service, the right behind the board's relay), the
// board's battery levels, and an empty USB test bed where a keyboard can be plugged in to charge.
// The run's waits go through a clock on which sleeping takes no real time.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../smp/board_rig.h"
#include "dorn/ble/backend.h"
#include "dorn/update/ble_run.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/text.h"
#include "sim/bluez_battery.h"
#include "sim/bluez_smp_board.h"
#include "sim/log_capture.h"
#include "sim/testbed.h"
#include "sim/virtual_clock.h"

namespace ble_run_test {

using Bytes = std::vector<uint8_t>;
using dorn::update::Half;
using dorn::update::UpdateOutcome;
namespace ev = dorn::update::update_event;

inline Bytes hash_of(const Bytes& image) { return dorn::update::image_hash(image).value_or(Bytes{}); }

// An MCUboot image whose TLV area carries no hash: header and body only.
inline Bytes image_without_hash() {
  Bytes image = smp_board_test::make_image({.fill = 0x44});
  image.resize(32 + 1500);
  return image;
}

struct Result {
  std::string text = "ok";  // the error's message
  dorn::update::UpdateErrorKind::Tag kind = dorn::update::UpdateErrorKind::Tag::Other;
  std::optional<Half> half;
  std::optional<UpdateOutcome> outcome;
};

class BleRunRig {
 public:
  explicit BleRunRig(sim::BatteryLevels batteries = {.keyboard = std::nullopt, .left = 90, .right = 90})
      : keyboard_(bluez_, {.batteries = batteries}) {
    options.clock = &clock;
    keyboard_.board.set_clock(&clock);
    bundle.name = "2.1.0";
    bundle.left_image = smp_board_test::make_image({.fill = 0x11});
    bundle.right_image = smp_board_test::make_image({.fill = 0x22});
    clock.after_sleep([this](base::SteadyTime) { on_sleep(); });
  }

  sim::SmpSide& left() { return keyboard_.board; }
  sim::SmpSide& right() { return keyboard_.board.right(); }
  sim::SmpSide& board(Half half) { return half == Half::Left ? left() : right(); }

  // A Wireless Pellion running its firmware on USB: the keyboard charges.
  void plug_keyboard() {
    sim::UsbSpec spec;
    spec.vid = 0x2E8B;
    spec.pid = 0x1978;
    spec.serial = "kb";
    testbed_.add_usb_device(spec);
  }
  // The right half cannot be reached through the left one: it restarted and never came back.
  void cut_right_route() {
    right().set({{"after_reset", "never"}});
    right().restart();
  }
  // Once the right half is restarted, the tag the board reports for it on each poll of the wait, in
  // order: "foreign" (another image), "declared" (the declared one), "none" (no tag, nothing run);
  // or the left half out of reach from this poll on: "lost" for one frame, "gone" past the wait's end.
  void right_tags_after_restart(std::vector<std::string> tags) { tags_ = std::move(tags); }
  // The tag by which the board names the right half's declared image.
  std::string declared_tag() const {
    const Bytes hash = hash_of(bundle.right_image);
    return sim::SmpBoard::to_hex(std::span(hash).first(8));
  }

  Result run() {
    sim::LogCapture::get().clear();
    auto r = dorn::update::update_over_bluetooth(options, reporter, bundle, session);
    if (r) return {.outcome = *r};
    const auto e = dorn::update::update_error_from(r.error());
    return {e.message, e.kind.tag, e.half, std::nullopt};
  }

  // The events as words: "Step Writing right", "Waiting 2", "WaitOver", "UploadStart left",
  // "UploadFailed right", "Revert right"; transfers left out.
  std::vector<std::string> story() const;
  size_t told(std::string_view word) const { return static_cast<size_t>(std::ranges::count(story(), word)); }
  // The chips whose transfers ended complete, in order.
  std::vector<uint8_t> transfers_completed() const;

  // The run's lines containing `needle` (any level), and its warnings.
  size_t logged(std::string_view needle) const;
  size_t warnings() const { return sim::LogCapture::get().count_starting("2 dorn_update::ble "); }

  // What the halves were asked.
  size_t image_state_reads(Half half) { return requests(half, 0, 1, 0); }
  size_t declarations() { return requests(Half::Left, 2, 67, 0); }
  size_t uploads(Half half) { return board(half).records()["uploads"].size(); }
  size_t restarts(Half half) { return board(half).state()["restarts"].get<size_t>(); }
  // Image-state writes that mark an image for test, on either half.
  size_t marks();

  dorn::update::Bundle bundle;
  sim::VirtualClock clock;
  dorn::update::UpdateOptions options;
  std::vector<dorn::update::UpdateEvent> events;
  dorn::update::ProgressReporter reporter{[this](const dorn::update::UpdateEvent& e) { events.push_back(e); }};
  dorn::update::SessionHandle session;

 private:
  size_t requests(Half half, int op, int group, int id);
  // While the run waits for the right half, the tag for its next poll: the declaration before the
  // right half's write and the first one come before the wait.
  void on_sleep();

  sim::Testbed testbed_;  // empty unless a keyboard is plugged in: the run lists USB keyboards
  sim::BluezMock bluez_;
  sim::BluezUpdateBoard keyboard_;
  std::vector<std::string> tags_;
  std::optional<size_t> away_at_;
};

inline void BleRunRig::on_sleep() {
  if (tags_.empty() || !session.right_restarted) return;
  const size_t polls = declarations() - 2;
  if (polls >= tags_.size()) return;
  const std::string& tag = tags_[polls];
  const std::string foreign(16, 'f');
  if (tag == "lost" || tag == "gone") {
    if (away_at_ == polls) return;  // sent away once for this poll
    away_at_ = polls;
    left().go_away(tag == "lost" ? nlohmann::json{{"requests", 1}} : nlohmann::json{{"seconds", 200}});
    return;
  }
  if (tag == "none")
    left().set({{"rtag", foreign}, {"omit", {"rtag"}}});
  else
    left().set({{"rtag", tag == "declared" ? declared_tag() : foreign}, {"omit", nullptr}});
}

inline std::vector<std::string> BleRunRig::story() const {
  std::vector<std::string> out;
  auto half_of = [](uint8_t chip) { return chip == dorn::update::kChipLeft ? "left" : "right"; };
  for (const auto& e : events) {
    if (const auto* s = std::get_if<ev::Step>(&e)) {
      static constexpr std::string_view kNames[] = {"Connecting", "Reading",   "OpeningSession", "Declaring",
                                                    "Writing",    "Restarting", "WaitingForRight", "Verifying",
                                                    "Confirming", "Confirmed", "Reverting",       "WaitingForKeyboard"};
      std::string word = fmt::format("Step {}", kNames[static_cast<size_t>(s->step)]);
      if (s->step == dorn::update::StepKind::Writing || s->step == dorn::update::StepKind::Restarting)
        word += fmt::format(" {}", dorn::update::half_text(s->half));
      out.push_back(std::move(word));
    } else if (const auto* w = std::get_if<ev::Wait>(&e)) {
      out.push_back(fmt::format("Waiting {}", static_cast<int>(w->wait)));
    } else if (std::holds_alternative<ev::WaitOver>(e)) {
      out.push_back("WaitOver");
    } else if (const auto* c = std::get_if<ev::ChipStarted>(&e)) {
      out.push_back(fmt::format("UploadStart {}", half_of(c->chip)));
    } else if (const auto* f = std::get_if<ev::ChipFailed>(&e)) {
      out.push_back(fmt::format("UploadFailed {}", half_of(f->chip)));
    } else if (const auto* r = std::get_if<ev::Revert>(&e)) {
      out.push_back(fmt::format("Revert {}", dorn::update::half_text(r->half)));
    } else if (!std::holds_alternative<ev::Transfer>(e)) {
      out.push_back("other");
    }
  }
  return out;
}

inline std::vector<uint8_t> BleRunRig::transfers_completed() const {
  std::vector<uint8_t> out;
  for (const auto& e : events)
    if (const auto* t = std::get_if<ev::Transfer>(&e); t && t->phase == dorn::update::kTransferComplete)
      out.push_back(t->chip);
  return out;
}

inline size_t BleRunRig::logged(std::string_view needle) const {
  size_t n = 0;
  for (const auto& line : sim::LogCapture::get().lines())
    if (line.find(" dorn_update::ble ") == 1 && line.find(needle) != std::string::npos) ++n;
  return n;
}

inline size_t BleRunRig::requests(Half half, int op, int group, int id) {
  size_t n = 0;
  for (const auto& r : board(half).requests()) n += r["op"] == op && r["group"] == group && r["id"] == id;
  return n;
}

inline size_t BleRunRig::marks() {
  size_t n = 0;
  for (Half half : {Half::Left, Half::Right})
    for (const auto& r : board(half).requests())
      n += r["op"] == 2 && r["group"] == 1 && r["id"] == 0 && r["body"].value("confirm", true) == false;
  return n;
}

}  // namespace ble_run_test
