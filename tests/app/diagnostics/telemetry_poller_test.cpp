// The USB telemetry reads against virtual Wireless Pellions on the test bed's hidraw nodes, through
// the real hidapi (this binary runs under umockdev). The cycles run on the test thread on a manual
// clock; a keyboard that keeps silent is waited for in vain by moving the clock past the wait.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/connection/connection.h"
#include "app/diagnostics/telemetry_poller.h"
#include "app/flash/flash.h"
#include "cvn/transport/usb_telemetry.h"
#include "sim/hidraw_keyboard.h"
#include "sim/log_capture.h"
#include "sim/session_rig.h"
#include "plugged_record.h"
#include "test_app.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace dev = cvn::transport::device_event;
using Kind = DeviceOpenError::Kind;

// Type byte of the telemetry request; requests of this type are counted on each simulated
// keyboard.
constexpr uint8_t kTelemetry = 13;

// One test bed for the process; keyboards are kept to its end. Each test plugs keyboards of a
// product id of its own, so no test finds another's.
sim::Testbed& bed() {
  // Allocated and never freed, so the bed and every keyboard plugged into it last until the
  // process exits.
  static auto* tb = new sim::Testbed();
  return *tb;
}
sim::HidrawKeyboard& plug(uint16_t pid, std::string serial, sim::HidrawOptions options = {}) {
  // Static counter, so each keyboard plugged in this process gets its own port, with devnum always
  // one above it.
  static uint8_t port = 0;
  ++port;
  auto spec = sim::wireless_pellion();
  spec.pid = pid;
  spec.serial = std::move(serial);
  // Also never freed, so the returned reference stays valid in every later test.
  return *new sim::HidrawKeyboard(bed(), std::move(spec), sim::UsbSpec{.devnum = uint8_t(port + 1), .ports = {port}},
                                  options);
}

DeviceInfo usb_record(std::string id, sim::HidrawKeyboard& kb) {
  return testing::plugged_record(std::move(id), kb, dorn::core::KeyboardModel::WirelessPellion);
}

std::string log_prefix(const DeviceId& id) {
  // Every "no telemetry" line for `id` starts with this prefix, and the error text follows it (for
  // example "NoAnswer"); count_starting and count_line match against it.
  return "4 corvane_lib::usb_telemetry no telemetry from DeviceId(\"" + id + "\") on USB: ";
}

// Another part of the program holds the HID lock (on a thread of its own) while this lives.
class HeldHidLock {
 public:
  // The constructor returns only after the thread has taken the lock, so the lock is held from
  // then until destruction.
  HeldHidLock() {
    std::promise<void> taken;
    auto got = taken.get_future();
    thread_ = std::thread([this, &taken] {
      std::lock_guard lock(hid_open_lock());
      taken.set_value();
      // The thread keeps the lock until the destructor fulfils `release_`.
      release_.get_future().wait();
    });
    got.wait();
  }
  // Releasing before the join lets the thread unlock and end; joining first would wait forever.
  ~HeldHidLock() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

struct Telemetry {
  Telemetry() {
    // Called for its side effect only: the shared capture exists before any cycle logs.
    sim::LogCapture::get();
    app.emplace<ConnectionState>();
    app.emplace<DeviceMap>();
    app.emplace<FlashRun>();
  }

  // Adding a changed record under an id already present is used by the failure test to swap a
  // record's pid.
  void add(const DeviceInfo& d) { app.state<DeviceMap>().apply(DeviceEvent{dev::Connected{d}}); }
  void remove(const DeviceId& id) { app.state<DeviceMap>().apply(DeviceEvent{dev::Disconnected{id}}); }
  // The cycle runs on the calling thread, against this fixture's schedule and manual clock.
  void cycle() { usb_telemetry_cycle(app, schedule, clock); }
  // A cycle with one poll that waits in vain: the clock moves past its wait.
  void silent_cycle() {
    const auto before = clock.now();
    // The cycle runs on another thread so the test thread can move the clock while the poll
    // sleeps.
    auto done = std::async(std::launch::async, [this] { cycle(); });
    // Fails the test if no poll starts waiting within 10 s of real time.
    ASSERT_TRUE(clock.wait_for_sleeper_after(before, 10s)) << "no poll waits for an answer";
    // Moving the clock by exactly the telemetry wait ends that wait without an answer.
    clock.advance(cvn::transport::kTelemetryWait);
    done.get();
  }
  // Moves the clock to the entry's next poll and runs that cycle.
  void to_next_poll(const DeviceId& id, bool silent = false) {
    const auto next = schedule.at(id).next_at;
    // An overdue entry leaves the clock where it is; the clock is never moved back.
    if (next > clock.now()) clock.advance(next - clock.now());
    silent ? silent_cycle() : cycle();
  }
  // The wait before the entry's next poll, from now.
  std::chrono::nanoseconds pace(const DeviceId& id) { return schedule.at(id).next_at - clock.now(); }

  testing::TestApp t;
  framework::App app = t.app();
  base::ManualClock clock;
  TelemetrySchedule schedule;
};

// The first cycle only schedules the keyboard, one second out. The poll at 1 s stores both halves'
// levels, and each poll that follows sets the next one 15 s later.
TEST(UsbTelemetry, PolledOneSecondAfterItAppearsThenEvery15sAndItsBatteryStored) {
  Telemetry tm;
  auto& kb = plug(0x5101, "wp-poll");
  const auto rec = usb_record("usb:poll", kb);
  tm.add(rec);

  tm.cycle();  // scheduled, not yet polled
  EXPECT_EQ(kb.keyboard().count_received(kTelemetry), 0u);
  EXPECT_EQ(tm.pace(rec.id), 1s);

  sim::HalfBattery right;
  right.level = 64;
  kb.keyboard().set_right(right);
  // Reports of other types before the answer (the layout on open, a layer change) do not end the wait.
  kb.keyboard().set_before_answer(kTelemetry, sim::Bytes{3, 2});
  tm.clock.advance(1s);
  tm.cycle();
  ASSERT_EQ(kb.keyboard().count_received(kTelemetry), 1u);
  // The request as the keyboard got it: the 33-byte report less its report id, type 13, the rest zero.
  sim::Bytes request(32, 0);
  request[0] = kTelemetry;
  EXPECT_EQ(kb.keyboard().received().back(), request);
  auto battery = tm.app.state<DeviceMap>().get(rec.id)->battery;
  EXPECT_EQ(battery.left, 80);
  EXPECT_EQ(battery.right, 64);
  EXPECT_EQ(tm.pace(rec.id), 15s);

  // 14 s on nothing is asked; at 15 s the changed battery arrives.
  auto left = sim::HalfBattery{};
  left.level = 55;
  kb.keyboard().set_left(left);
  // Fourteen one-second steps end 14 s after the poll, one second short of it being due; the next
  // step reaches 15 s.
  for (int i = 0; i < 14; ++i) {
    tm.clock.advance(1s);
    tm.cycle();
  }
  EXPECT_EQ(kb.keyboard().count_received(kTelemetry), 1u);
  tm.clock.advance(1s);
  tm.cycle();
  EXPECT_EQ(kb.keyboard().count_received(kTelemetry), 2u);
  EXPECT_EQ(tm.app.state<DeviceMap>().get(rec.id)->battery.left, 55);
  // A run with no failed poll logs no "no telemetry" line.
  EXPECT_EQ(sim::LogCapture::get().count_starting(log_prefix(rec.id)), 0u);
}

// Each row switches one kind of hold on and then off against the same plugged keyboard, so request
// counts are compared against `before`.
TEST(UsbTelemetry, KeyboardsInUseAreSkippedAndPolledOnceFree) {
  auto& kb = plug(0x5102, "wp-held");
  struct Row {
    std::string name;
    std::function<void(Telemetry&, const DeviceInfo&, bool)> use;  // on (true) or off
    bool skipped;
  };
  auto live = [](ConnectionPhase phase) {
    return [phase](Telemetry& tm, const DeviceInfo& rec, bool on) {
      auto f = tm.app.state<ConnectionState>().inner.lock();
      f->current.device = on ? std::optional(rec) : std::nullopt;
      f->current.status = on ? phase : ConnectionPhase::Disconnected;
    };
  };
  // A session the live connection still holds after its status went back to idle.
  std::unique_ptr<sim::SessionRig> rig;
  // The status stays Disconnected while a real session taken from a rig is held, so the session
  // alone must cause the skip.
  auto held_session = [&rig](Telemetry& tm, const DeviceInfo& rec, bool on) {
    if (on)
      rig = std::make_unique<sim::SessionRig>(sim::wireless_pellion(), dorn::core::KeyboardModel::WirelessPellion,
                                              std::function<void(sim::Keyboard&)>{}, sim::SessionRig::Link::Bluetooth);
    auto f = tm.app.state<ConnectionState>().inner.lock();
    f->current.status = ConnectionPhase::Disconnected;
    f->current.device = on ? std::optional(rec) : std::nullopt;
    if (on)
      f->session = rig->take_session();
    else
      f->session.reset();
  };
  // Only the failed-attempt row is polled: a device shown as Disconnected with no session does not
  // count as in use.
  const Row rows[] = {
      {"held by the live connection", live(ConnectionPhase::Ready), true},
      {"a session held while the status is idle", held_session, true},
      {"being connected", live(ConnectionPhase::Connecting), true},
      {"shown with the error of a failed attempt", live(ConnectionPhase::Disconnected), false},
      {"the live connection moving to another transport",
       [](Telemetry& tm, const DeviceInfo&, bool on) {
         tm.app.state<ConnectionState>().inner.lock()->moved_from = on ? std::optional<DeviceId>("usb:other") : std::nullopt;
       },
       true},
      {"a flash holding the devices",
       [](Telemetry& tm, const DeviceInfo& rec, bool on) {
         tm.app.state<FlashRun>().inner.lock()->hold =
             on ? std::optional(FlashHold{.device_id = "usb:other", .device = rec, .held = true}) : std::nullopt;
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Telemetry tm;
    const auto rec = usb_record("usb:held", kb);
    tm.add(rec);
    tm.cycle();
    // The first poll was due one second after scheduling, so 5 s later the entry is overdue.
    tm.clock.advance(5s);  // overdue
    const auto before = kb.keyboard().count_received(kTelemetry);
    const auto entry = tm.schedule.at(rec.id);

    row.use(tm, rec, true);
    tm.cycle();
    EXPECT_EQ(kb.keyboard().count_received(kTelemetry), before + (row.skipped ? 0 : 1));
    if (!row.skipped) continue;
    // A skipped keyboard's entry is left exactly as it was: no failure counted and no new time
    // set.
    EXPECT_EQ(tm.schedule.at(rec.id), entry);

    row.use(tm, rec, false);
    // The entry is still overdue, so the cycle right after release polls it.
    tm.cycle();  // overdue: polled in the next cycle
    EXPECT_EQ(kb.keyboard().count_received(kTelemetry), before + 1);
  }
}

TEST(UsbTelemetry, OnlyCableConnectedWirelessPellionKeyboardsAreScheduled) {
  DeviceInfo base;
  base.model = dorn::core::KeyboardModel::WirelessPellion;
  base.vid = 0x2E8B;
  base.pid = 0x5103;
  struct Row {
    std::string id;
    std::function<void(DeviceInfo&)> change;
    bool scheduled;
  };
  const Row rows[] = {
      {"usb:q-wireless", [](DeviceInfo&) {}, true},
      {"ble:q-wireless", [](DeviceInfo& d) { d.transport = Transport::Ble; }, false},
      {"usb:q-bootloader", [](DeviceInfo& d) { d.kind.bootloader = 3; }, false},
      {"usb:q-pellion", [](DeviceInfo& d) { d.model = dorn::core::KeyboardModel::Pellion; }, false},
      {"usb:q-skelmir", [](DeviceInfo& d) { d.model = dorn::core::KeyboardModel::SkelmirQv; }, false},
      {"usb:q-no-model", [](DeviceInfo& d) { d.model.reset(); }, false},
  };
  Telemetry tm;
  for (const auto& row : rows) {
    auto d = base;
    d.id = row.id;
    row.change(d);
    tm.add(d);
    // The predicate and the schedule agree: only a Wireless Pellion on USB with no bootloader kind
    // is wanted.
    EXPECT_EQ(wants_usb_telemetry(d), row.scheduled) << row.id;
  }
  tm.cycle();
  for (const auto& row : rows) EXPECT_EQ(tm.schedule.contains(row.id), row.scheduled) << row.id;
  // A record that no longer qualifies, or left the map, leaves the schedule; back, it starts afresh.
  tm.remove("usb:q-wireless");
  // With the only qualifying record removed, the schedule is left empty.
  tm.cycle();
  EXPECT_TRUE(tm.schedule.empty());
  auto back = base;
  back.id = "usb:q-wireless";
  tm.add(back);
  tm.clock.advance(3s);
  tm.cycle();
  // The re-added record starts again one second after the cycle that sees it, with zero failures,
  // and nothing carries over from its earlier entry.
  EXPECT_EQ(tm.schedule.at(back.id), (PollSchedule{std::nullopt, tm.clock.now() + 1s, 0}));
  // Polling a Bluetooth record directly returns Unsupported.
  EXPECT_EQ(poll_usb_telemetry(DeviceInfo{.model = dorn::core::KeyboardModel::WirelessPellion, .transport = Transport::Ble}, tm.clock),
            std::unexpected(DeviceOpenError{Kind::Unsupported, {}}));
}

// Each silent poll waits the full telemetry wait and fails. The pace doubles from 15 s (30, 60,
// 120, 240) and stops at 300 s, and the failure is logged only the first time because its text
// never changes.
TEST(UsbTelemetry, ASilentKeyboardIsAskedLessAndLessOftenAndLoggedOnce) {
  Telemetry tm;
  auto& kb = plug(0x5104, "wp-silent");
  kb.keyboard().set_unanswered(kTelemetry);
  const auto rec = usb_record("usb:silent", kb);
  tm.add(rec);
  tm.cycle();
  for (auto expected : {30s, 60s, 120s, 240s, 300s, 300s, 300s}) {
    const auto asked = kb.keyboard().count_received(kTelemetry);
    // Not a second early.
    tm.clock.advance(tm.pace(rec.id) - 1s);
    tm.cycle();
    EXPECT_EQ(kb.keyboard().count_received(kTelemetry), asked);
    tm.to_next_poll(rec.id, true);
    EXPECT_EQ(kb.keyboard().count_received(kTelemetry), asked + 1);
    EXPECT_EQ(tm.pace(rec.id), expected);
  }
  EXPECT_EQ(tm.schedule.at(rec.id).failures, 7u);
  EXPECT_EQ(sim::LogCapture::get().count_starting(log_prefix(rec.id)), 1u);
  EXPECT_EQ(sim::LogCapture::get().count_line(log_prefix(rec.id) + "NoAnswer"), 1u);

  // Answering again resets the pace.
  kb.keyboard().set_unanswered(kTelemetry, false);
  tm.to_next_poll(rec.id);
  // One answer resets the failures to zero and sets the next poll 15 s out.
  EXPECT_EQ(tm.schedule.at(rec.id), (PollSchedule{std::nullopt, tm.clock.now() + 15s, 0}));
}

// What the keyboard does at one poll, and what the schedule and the log make of it.
enum class Poll { Answers, Busy, RefusesPipe, RefusesIo, Gone };

// Busy polls change nothing. Open failures keep the pace but log whenever their text differs from
// the last logged one. Only NotFound adds to the failure count: in the third row the two Gone
// polls give 30 s and then 60 s, even with a busy poll and an open failure between them.
TEST(UsbTelemetry, FailuresKeepOrSlowThePaceAndAreLoggedWhenTheyChange) {
  struct Step {
    Poll poll;
    std::chrono::seconds pace;
    size_t new_lines;
  };
  struct Row {
    std::string name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"busy: the pace stays, never logged", {{Poll::Busy, 15s, 0}, {Poll::Busy, 15s, 0}}},
      {"open failures: the pace stays, a new text logged",
       {{Poll::RefusesPipe, 15s, 1}, {Poll::RefusesPipe, 15s, 0}, {Poll::RefusesIo, 15s, 1}}},
      {"busy and open keep the count of not found",
       {{Poll::Gone, 30s, 1}, {Poll::Busy, 30s, 0}, {Poll::RefusesIo, 30s, 1}, {Poll::Gone, 60s, 1}}},
      {"a success forgets the last failure",
       {{Poll::RefusesPipe, 15s, 1}, {Poll::Answers, 15s, 0}, {Poll::RefusesPipe, 15s, 1}}},
  };
  // `++pid` gives each row its own product id, starting at 0x5111, so row two is 0x5112 and row
  // three is 0x5113.
  uint16_t pid = 0x5110;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Telemetry tm;
    auto& kb = plug(++pid, "wp-fail");
    const auto rec = usb_record("usb:fail-" + std::to_string(pid), kb);
    tm.add(rec);
    tm.cycle();
    for (const auto& step : row.steps) {
      const auto lines = sim::LogCapture::get().count_starting(log_prefix(rec.id));
      const auto asked = kb.keyboard().count_received(kTelemetry);
      auto record = rec;
      // The record keeps its id but points at a product id that nothing plugged in has, so no
      // interface is found.
      if (step.poll == Poll::Gone) record.pid = 0x50FF;  // nothing of this kind is plugged in
      tm.add(record);
      if (step.poll == Poll::RefusesPipe) kb.refuse_writes(EPIPE);
      if (step.poll == Poll::RefusesIo) kb.refuse_writes(EIO);
      {
        // The lock is held only while this one poll runs.
        std::optional<HeldHidLock> held;
        if (step.poll == Poll::Busy) held.emplace();
        tm.to_next_poll(rec.id);
      }
      // Refusals are cleared after each step so they do not leak into the next one.
      kb.refuse_writes(std::nullopt);
      EXPECT_EQ(kb.keyboard().count_received(kTelemetry), asked + (step.poll == Poll::Answers ? 1 : 0));
      EXPECT_EQ(tm.pace(rec.id), step.pace);
      EXPECT_EQ(sim::LogCapture::get().count_starting(log_prefix(rec.id)), lines + step.new_lines);
    }
  }
  // The second Broken pipe refusal repeats the same text, so only one such line is logged.
  EXPECT_EQ(sim::LogCapture::get().count_line(log_prefix("usb:fail-" + std::to_string(0x5112)) + "Open(\"Broken pipe\")"), 1u);
  // NotFound is logged twice because the open failure logged between the two Gone polls changed
  // the last text.
  EXPECT_EQ(sim::LogCapture::get().count_line(log_prefix("usb:fail-" + std::to_string(0x5113)) + "NotFound"), 2u);
}

// `a` and `b` share a product id, while `single` is the only keyboard with its own. The serial is
// tried first, then the port; with neither matching, the poll falls back to the keyboard only when
// exactly one of that kind is plugged in.
TEST(UsbTelemetry, TheInterfaceIsChosenBySerialThenByPort) {
  auto& a = plug(0x5120, "wp-a");
  auto& b = plug(0x5120, "wp-b");
  auto& single = plug(0x5121, "wp-single");
  struct Row {
    std::string name;
    sim::HidrawKeyboard* kb;  // whose record, before the changes
    std::optional<std::string> serial;
    std::optional<std::string> port;
    sim::HidrawKeyboard* asked;  // none: NotFound
  };
  const Row rows[] = {
      {"the serial wins over the port", &a, "wp-b", a.usb().sysname(), &b},
      {"no serial: the port", &a, std::nullopt, b.usb().sysname(), &b},
      {"no serial matches: the port", &a, "wp-z", a.usb().sysname(), &a},
      {"no serial matches, nothing at the port, two of the kind", &a, "wp-z", "1-99", nullptr},
      {"no serial, nothing at the port, the only one of its kind", &single, std::nullopt, "1-99", &single},
  };
  Telemetry tm;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto rec = usb_record("usb:choice", *row.kb);
    rec.serial = row.serial;
    rec.port = row.port;
    const auto before = std::array{a.keyboard().count_received(kTelemetry), b.keyboard().count_received(kTelemetry),
                                   single.keyboard().count_received(kTelemetry)};
    // Polls directly, bypassing the schedule, so each row sends at most one request.
    auto got = poll_usb_telemetry(rec, tm.clock);
    if (row.asked) {
      EXPECT_TRUE(got.has_value()) << got.error().debug();
    } else {
      EXPECT_EQ(got, std::unexpected(DeviceOpenError{Kind::NotFound, {}}));
    }
    const auto after = std::array{a.keyboard().count_received(kTelemetry), b.keyboard().count_received(kTelemetry),
                                  single.keyboard().count_received(kTelemetry)};
    const std::array kbs{&a, &b, &single};
    // Exactly the expected keyboard received one request, and the other two received none.
    for (size_t i = 0; i < kbs.size(); ++i) EXPECT_EQ(after[i] - before[i], kbs[i] == row.asked ? 1u : 0u) << i;
  }
}

TEST(UsbTelemetry, BackOffDoublesFrom15sUpTo300s) {
  const std::pair<uint32_t, std::chrono::seconds> rows[] = {
      {0, 15s}, {1, 30s}, {2, 60s}, {3, 120s}, {4, 240s}, {5, 300s}, {31, 300s}, {32, 300s}, {UINT32_MAX, 300s}};
  for (auto [failures, delay] : rows) EXPECT_EQ(telemetry_backoff(failures), delay) << failures;
}

}  // namespace
}  // namespace corvane
