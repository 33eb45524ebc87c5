// Recording a Wireless Pellion: battery_start, the "app-battery" thread on a manual clock, reading
// the keyboard model through a live session over its Bluetooth link, and the ways a recording ends.

#include <gtest/gtest.h>

#include <future>

#include "app/battery/battery.h"
#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/shell/setup.h"
#include "base/file.h"
#include "sim/session_rig.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::Json;
using testing::invoke;

const DeviceInfo kUsb{.id = "usb:0", .model = dorn::core::KeyboardModel::WirelessPellion, .friendly_name = "Wireless Pellion",
                      .vid = 0x2E8B, .pid = 0x1978, .serial = "wp-1", .port = "1-2"};
const DeviceInfo kBle{.id = "ble:0", .model = dorn::core::KeyboardModel::WirelessPellion, .friendly_name = "Wireless Pellion",
                      .transport = Transport::Ble, .battery = Battery{.keyboard = 64}};
const DeviceInfo kOther{.id = "usb:5", .model = dorn::core::KeyboardModel::WirelessPellion, .friendly_name = "Wireless Pellion",
                        .vid = 0x2E8B, .pid = 0x1978, .serial = "wp-2", .port = "1-3"};
const DeviceInfo kWired{.id = "usb:7", .model = dorn::core::KeyboardModel::Pellion, .friendly_name = "Pellion", .vid = 0x2E8B,
                        .pid = 0x1977};

// The clock starts at Unix time 1,700,000,000 s.
constexpr uint64_t kStart = 1'700'000'000'000;

class Recording : public ::testing::Test {
 public:  // the case tables reach in
  void SetUp() override {
    auto [tx, rx] = base::channel<std::pair<std::string, std::string>>();
    sent = std::move(rx);
    app.emplace<EventTap>(std::move(tx));
    ASSERT_TRUE(setup(app));
    app.state<Recorder>().clock = &clock;
    app.state<ConnectionState>().clock = &answers;
    (void)app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{kUsb});
    auto c = app.state<ConnectionState>().inner.lock();
    c->session = rig.take_session();
    c->current.status = ConnectionPhase::Ready;
    c->current.device = kUsb;
  }
  void TearDown() override {
    battery_stop(app);
    wait_recorder_end();
    // Dropping the live session ends it, and with it the keyboard's HID worker.
    app.state<ConnectionState>().inner.lock()->session.reset();
  }

  Json call(const std::string& command) {
    auto r = invoke(app, command, "{}").get();
    return r.ok ? Json::parse(r.json) : Json{{"error", Json::parse(r.json)}};
  }
  void connected(const DeviceInfo& d) { app.state<ConnectionState>().inner.lock()->current.device = d; }
  // The next event of that name the page was sent.
  Json next_event(std::string_view name) {
    for (;;) {
      auto e = sent.recv_for(5s);
      if (!e) {
        ADD_FAILURE() << "no " << name << " event";
        return nullptr;
      }
      if (e->first == name) return Json::parse(e->second);
    }
  }
  // Lets the recorder reach its next slot (it waits for it first) and returns the sample it sent.
  Json tick(std::chrono::milliseconds step = 1s) {
    EXPECT_TRUE(clock.wait_for_sleeper_after(clock.now(), 5s));
    clock.advance(step);
    return next_event("battery-sample");
  }
  void wait_recorder_end() {
    auto end = app.state<Recorder>().thread.lock()->worker.end();
    EXPECT_TRUE(end.wait(5s));
  }
  std::optional<Session> summary(const std::string& id) {
    auto text = base::read_file(dir / (id + ".json"));
    if (!text) return std::nullopt;
    auto s = read_session_text(*text);
    return s ? std::optional<Session>(*s) : std::nullopt;
  }
  size_t sample_lines(const std::string& id) {
    auto text = base::read_file(dir / (id + ".jsonl")).value_or("");
    return static_cast<size_t>(std::ranges::count(text, '\n'));
  }
  // Runs a job on the live session that holds it until `release` is set: a reading asked for
  // meanwhile waits behind it.
  std::promise<void> hold_session() {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> running;
    auto started = running.get_future();
    auto requests = app.state<ConnectionState>().inner.lock()->session->requests();
    requests.send(cvn::transport::request::Run{
        [released, running = std::move(running)](dorn::core::HidLink&, cvn::transport::SessionInfo,
                                                 dorn::core::MessageSink) mutable {
          running.set_value();
          released.wait();
        }});
    EXPECT_EQ(started.wait_for(5s), std::future_status::ready);
    return release;
  }

  sim::SessionRig rig{sim::wireless_pellion(), dorn::core::KeyboardModel::WirelessPellion, {}, sim::SessionRig::Link::Bluetooth};
  base::ManualClock clock;    // the recorder's slots and time stamps
  base::ManualClock answers;  // the telemetry job's answer waits; the keyboard model answers at once
  testing::TestApp t;
  framework::App app = t.app();
  base::Receiver<std::pair<std::string, std::string>> sent;
  fs::path dir = t.data_dir() / "battery";
  const std::string id = fmt::format("{:x}", kStart);  // the first recording's
  std::string recording;                                // the one a case started
};

TEST_F(Recording, OneSamplePerSecondUntilStopped) {
  auto seq = testing::last_seq();
  const Json started = call("battery_start");
  EXPECT_EQ(started, Json::parse(fmt::format(R"({{"session":{{"id":"{}","transport":"usb","deviceName":"Wireless Pellion",)"
                                             R"("startedAt":{},"sampleCount":0}},"recording":true,"error":null}})",
                                             id, kStart)));
  EXPECT_EQ(next_event("battery-recorder"), started);
  // The first summary is there as soon as the start replied; the samples file is there, empty.
  EXPECT_EQ(summary(id)->sampleCount, 0u);
  EXPECT_EQ(sample_lines(id), 0u);
  // A second start changes nothing.
  EXPECT_EQ(call("battery_start"), started);

  for (uint64_t k = 1; k <= 11; ++k) {
    SCOPED_TRACE(k);
    const Json s = tick();
    EXPECT_EQ(s["session_id"], id);
    EXPECT_EQ(s["sample"]["t"], kStart + 1000 * k) << "one reading per second on the grid";
    EXPECT_EQ(s["sample"]["left"]["soc"], 80);
    EXPECT_EQ(s["sample"]["right"]["current_ma"], 254);
    EXPECT_FALSE(s["sample"].contains("combinedSoc")) << "over USB";
    EXPECT_EQ(sample_lines(id), k);
    // The summary is rewritten with the first sample at least 10 s after the thread started.
    EXPECT_EQ(summary(id)->sampleCount, k < 10 ? 0u : 10u);
  }
  auto live = call("battery_live");
  EXPECT_EQ(live["status"]["recording"], true);
  EXPECT_EQ(live["samples"].size(), 11u);
  EXPECT_EQ(live["status"]["session"]["sampleCount"], 11);
  EXPECT_EQ(live["status"]["session"]["firstLeftSoc"], 80);
  EXPECT_EQ(live["status"]["session"]["lastRightSoc"], 75);

  const Json stopped = call("battery_stop");
  EXPECT_EQ(stopped["recording"], false);
  EXPECT_EQ(stopped["error"], nullptr);
  EXPECT_EQ(stopped["session"]["endedAt"], kStart + 11000);
  EXPECT_EQ(next_event("battery-recorder"), stopped);
  wait_recorder_end();
  EXPECT_EQ(summary(id)->sampleCount, 11u);
  EXPECT_EQ(summary(id)->endedAt, kStart + 11000);
  EXPECT_EQ(call("battery_live")["samples"].size(), 11u) << "kept after the stop";
  auto notices = testing::entries_since(seq, "corvane::keyboard");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].message, "Battery recording started");
  EXPECT_EQ(notices[1].message, "Battery recording stopped");
  EXPECT_EQ(notices[1].detail, std::nullopt);
}

// A reading that starts at second 5 and takes 2.5 s (the session is busy with another job): the
// next one starts at once, at 7.5 s, and the one after it at 8 s; seconds 6 and 7 get none.
TEST_F(Recording, ASlowReadingIsFollowedAtOnceThenTheGrid) {
  call("battery_start");
  for (int k = 1; k <= 4; ++k) tick();
  auto release = hold_session();
  ASSERT_TRUE(clock.wait_for_sleeper_after(clock.now(), 5s));
  clock.advance(1s);
  // The reading of second 5 was asked for and waits behind the held session.
  ASSERT_TRUE(clock.wait_for_sleeper_after(clock.now() + 1h, 5s));
  clock.advance(2500ms);
  release.set_value();
  EXPECT_EQ(next_event("battery-sample")["sample"]["t"], kStart + 5000);
  EXPECT_EQ(next_event("battery-sample")["sample"]["t"], kStart + 7500);
  EXPECT_EQ(tick(500ms)["sample"]["t"], kStart + 8000);
  EXPECT_EQ(call("battery_live")["samples"].size(), 7u);
}

// The wall clock steps back: times still rise, by one millisecond at least, and the recording does
// not end before its last sample.
TEST_F(Recording, TimesRiseWhenTheClockStepsBack) {
  call("battery_start");
  tick();
  clock.set_wall(clock.wall() - 1h);
  EXPECT_EQ(tick()["sample"]["t"], kStart + 1001);
  EXPECT_EQ(tick()["sample"]["t"], kStart + 1002);
  EXPECT_EQ(call("battery_stop")["session"]["endedAt"], kStart + 1002);
  EXPECT_EQ(summary(id).value_or(Session{}).endedAt, kStart + 1002);
}

// The live connection moves to the keyboard's Bluetooth side: the recording follows it, and the
// samples carry the keyboard's own level as the Bluetooth device watch holds it (the device map's
// record has the halves the live session's telemetry wrote over it); the session stays "usb".
TEST_F(Recording, FollowsTheKeyboardToItsOtherSide) {
  DeviceInfo from_telemetry = kBle;
  from_telemetry.battery = Battery{.left = 80, .right = 75};
  (void)app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{from_telemetry});
  app.state<BleWatchedDevices>().devices->write()->insert_or_assign(kBle.id, kBle);
  call("battery_start");
  EXPECT_FALSE(tick()["sample"].contains("combinedSoc"));
  connected(kBle);
  EXPECT_EQ(tick()["sample"]["combinedSoc"], 64);
  connected(kUsb);
  EXPECT_FALSE(tick()["sample"].contains("combinedSoc"));
  auto live = call("battery_live");
  EXPECT_EQ(live["status"]["recording"], true);
  EXPECT_EQ(live["status"]["session"]["transport"], "usb");
}

// The ways a recording ends other than the user's stop: the reason in the status, the notice and
// the final summary.
TEST_F(Recording, EndsWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(Recording&)> cause;
    std::string reason;
  };
  const Case cases[] = {
      {"another keyboard", [](Recording& r) { r.connected(kOther); }, "Connected to another keyboard"},
      {"disconnected", [](Recording& r) { stop_on_disconnect(r.app); }, "Keyboard disconnected"},
      {"samples file unwritable",
       [](Recording& r) {
         fs::remove(r.dir / (r.recording + ".jsonl"));
         fs::create_directory(r.dir / (r.recording + ".jsonl"));
       },
       "Couldn't save the recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    auto seq = testing::last_seq();
    recording = call("battery_start")["session"]["id"].get<std::string>();
    next_event("battery-recorder");
    tick();
    c.cause(*this);
    if (c.name != "disconnected") {
      ASSERT_TRUE(clock.wait_for_sleeper_after(clock.now(), 5s));
      clock.advance(1s);
    }
    const Json status = next_event("battery-recorder");
    EXPECT_EQ(status["recording"], false);
    EXPECT_EQ(status["error"], c.reason);
    wait_recorder_end();
    EXPECT_EQ(call("battery_live")["status"], status);
    EXPECT_TRUE(summary(recording)->endedAt);
    EXPECT_EQ(summary(recording)->sampleCount, 1u);
    auto notices = testing::entries_since(seq, "corvane::keyboard");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].detail, c.reason);
    // A second stop of the same recording does nothing more.
    stop_on_disconnect(app);
    battery_stop(app);
    EXPECT_EQ(testing::entries_since(seq, "corvane::keyboard").size(), 2u);
    connected(kUsb);
  }
}

// A reading that completes after the user stopped is neither kept nor sent.
TEST_F(Recording, AReadingFinishedAfterTheStopIsDropped) {
  call("battery_start");
  tick();
  auto release = hold_session();
  ASSERT_TRUE(clock.wait_for_sleeper_after(clock.now(), 5s));
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_sleeper_after(clock.now() + 1h, 5s));
  call("battery_stop");
  release.set_value();
  wait_recorder_end();
  EXPECT_EQ(call("battery_live")["samples"].size(), 1u);
  EXPECT_EQ(sample_lines(id), 1u);
  EXPECT_EQ(summary(id)->sampleCount, 1u);
}

TEST_F(Recording, StartRefusals) {
  // Another model connected: refused, also while a recording runs.
  connected(kWired);
  EXPECT_EQ(call("battery_start"), (Json{{"error", "Battery telemetry needs a Wireless Pellion"}}));
  connected(kUsb);
  call("battery_start");
  connected(kWired);
  EXPECT_EQ(call("battery_start"), (Json{{"error", "Battery telemetry needs a Wireless Pellion"}}));
  call("battery_stop");
  wait_recorder_end();
  // Nothing open.
  app.state<ConnectionState>().inner.lock()->current.status = ConnectionPhase::Connecting;
  EXPECT_EQ(call("battery_start"), (Json{{"error", "No keyboard connected"}}));
  app.state<ConnectionState>().inner.lock()->current.status = ConnectionPhase::Ready;
  // The store cannot be written (a file where its folder should be): the recorder is unchanged.
  connected(kUsb);
  const Json before = call("battery_live")["status"];
  fs::remove_all(dir);
  testing::write(dir, "not a folder");
  EXPECT_EQ(call("battery_start"), (Json{{"error", "Couldn't save the recording"}}));
  EXPECT_EQ(call("battery_live")["status"], before);
  fs::remove(dir);
}

}  // namespace
}  // namespace corvane
