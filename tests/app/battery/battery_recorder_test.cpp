// The recorder's stop and its live view, over a recording put in place by hand.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/battery/battery.h"
#include "app/shell/setup.h"
#include "base/file.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using testing::invoke;

class BatteryRecorder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup(app)); }
  framework::Response call(std::string command) { return invoke(app, std::move(command), "{}").get(); }

  testing::TestApp t;
  framework::App app = t.app();
};

TEST_F(BatteryRecorder, StopsOnceAndKeepsTheSamples) {
  auto seq = testing::last_seq();
  EXPECT_EQ(call("battery_stop"), (framework::Response{true, R"({"session":null,"recording":false,"error":null})"}));
  EXPECT_TRUE(testing::entries_since(seq, "corvane::keyboard").empty()) << "nothing was recording";

  Session s;
  s.id = "1956066d5e2";
  s.deviceName = "Wireless Pellion";
  s.startedAt = 1741079107042;
  s.sampleCount = 1;
  Sample a;
  a.t = s.startedAt;
  RecordingToken token = std::make_shared<std::atomic<bool>>(false);
  {
    auto r = app.state<Recorder>().inner.lock();
    r->session = s;
    r->recording = true;
    r->samples.push_back(a);
    r->token = token;
  }
  stop_on_disconnect(app);
  EXPECT_TRUE(token->load());
  auto status = call("battery_stop");
  auto live = Json::parse(call("battery_live").json);
  EXPECT_EQ(live["status"]["recording"], false);
  EXPECT_EQ(live["status"]["error"], "Keyboard disconnected");
  EXPECT_EQ(live["samples"], Json::parse(R"([{"t":1741079107042,"left":{},"right":{}}])"));
  EXPECT_EQ(Json::parse(status.json), live["status"]);

  auto notices = testing::entries_since(seq, "corvane::keyboard");
  ASSERT_EQ(notices.size(), 1u) << "two stops, one notice";
  EXPECT_EQ(notices[0].message, "Battery recording stopped");
  EXPECT_EQ(notices[0].detail, "Keyboard disconnected");
  auto saved = read_session_text(base::read_file(t.data_dir() / "battery" / "1956066d5e2.json").value());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->endedAt);
  EXPECT_EQ(saved->endedAt, live["status"]["session"]["endedAt"].get<uint64_t>());
}

// The live view's reply, byte for byte: every field a sample can carry, and the bytes of the
// library's own writer over the reply's tree for a long recording.
TEST_F(BatteryRecorder, LiveReplyBytes) {
  Sample a;
  a.t = 1741079107042;
  a.left = HalfSample{.soc = 90, .voltage_mv = 4100, .current_ma = -120, .temp_cdeg = 2500, .tte_min = 6000,
                      .ttf_min = 0, .chg_status = 1, .chg_error = 0, .chg_sensor = 2, .charging = true, .vbus = false,
                      .source = LinkSource::from_byte(2)};
  a.combinedSoc = 87;
  a.usb = ChargePolicy{"battery", 500, 254};
  Sample b;
  b.t = 1741079108042;
  b.left = HalfSample{.soc = 89, .source = LinkSource::from_byte(7)};
  b.right.vbus = true;
  b.errors = {"charge telemetry: no reply", "a \"quoted\" \u00e9"};
  {
    auto r = app.state<Recorder>().inner.lock();
    r->session = Session{.id = "1956066d5e2", .transport = SessionTransport::Ble, .deviceName = "Wireless Pellion",
                         .startedAt = 1741079107042, .sampleCount = 2, .lastLeftSoc = 89};
    r->recording = true;
    r->samples.push_back(a);
    r->samples.push_back(b);
  }
  EXPECT_EQ(call("battery_live").json,
            R"({"status":{"session":{"id":"1956066d5e2","transport":"ble","deviceName":"Wireless Pellion",)"
            R"("startedAt":1741079107042,"sampleCount":2,"lastLeftSoc":89},"recording":true,"error":null},)"
            R"("samples":[{"t":1741079107042,"left":{"soc":90,"voltage_mv":4100,"current_ma":-120,"temp_cdeg":2500,)"
            R"("tte_min":6000,"ttf_min":0,"chg_status":1,"chg_error":0,"chg_sensor":2,"source":"esb","charging":true,)"
            R"("vbus":false},"right":{},"combinedSoc":87,"usb":{"charge_limit_ma":500,"charge_current_ma":254,)"
            R"("charge_state":"battery"}},{"t":1741079108042,"left":{"soc":89,"source":"unknown"},"right":{"vbus":true},)"
            R"("errors":["charge telemetry: no reply","a \"quoted\" é"]}]})");

  std::vector<Sample> many;
  for (uint64_t i = 0; i < 3000; ++i) {
    Sample s = i % 2 ? a : b;
    s.t += 1000 * i;
    s.left.voltage_mv = static_cast<uint16_t>(4200 - i % 700);
    s.right.current_ma = static_cast<int16_t>(-static_cast<int>(i % 300));
    if (i % 7 == 0) s.errors.clear();
    if (i % 11 == 0) s.usb.reset();
    many.push_back(std::move(s));
  }
  RecorderStatus status;
  {
    auto r = app.state<Recorder>().inner.lock();
    r->samples.clear();
    for (const Sample& s : many) r->samples.push_back(s);
    status = recorder_status(*r);
  }
  const Json tree{{"status", base::json::to_json(status)}, {"samples", base::json::to_json(many)}};
  EXPECT_EQ(call("battery_live").json, tree.dump());
}


// The live view answers from the blocking pool: a recorder busy with a sample (its lock held) keeps
// the reply waiting, never the thread that dispatches the page's calls.
TEST_F(BatteryRecorder, LiveViewWaitsOffTheDispatchingThread) {
  std::promise<void> release;
  std::promise<void> held;
  std::thread recorder_busy([&] {
    auto r = app.state<Recorder>().inner.lock();
    held.set_value();
    // Bounded: a dispatcher that waits for the lock itself is let go, and the case fails below.
    (void)release.get_future().wait_for(std::chrono::seconds(5));
  });
  held.get_future().wait();
  auto reply = invoke(app, "battery_live", "{}");
  EXPECT_FALSE(reply.answered()) << "answered on the dispatching thread";
  release.set_value();
  recorder_busy.join();
  EXPECT_EQ(reply.get(), (framework::Response{true, R"({"status":{"session":null,"recording":false,"error":null},"samples":[]})"}));
}

// A view reads the samples it was taken with while the recorder appends past them (into new chunks)
// and after a new recording starts.
TEST(RecordedSamples, AViewKeepsItsSamplesWhileTheRecorderAppends) {
  RecordedSamples samples;
  auto sample = [](uint64_t t) {
    Sample s;
    s.t = t;
    s.errors = {fmt::format("reading {}", t)};
    return s;
  };
  auto array = [](const SamplesView& view) {
    std::string out;
    view.write_array(out);
    return out;
  };
  std::vector<Sample> kept;
  // Past the first chunk, with a sample split between the first two.
  while (samples.view().bytes <= SampleText::kFirstChunk) {
    kept.push_back(sample(kept.size()));
    samples.push_back(kept.back());
  }
  SamplesView view = samples.view();
  for (uint64_t t = kept.size(); samples.view().bytes < 8 * SampleText::kFirstChunk; ++t) samples.push_back(sample(t));
  samples.clear();
  samples.push_back(sample(99));

  EXPECT_EQ(view.size(), kept.size());
  EXPECT_EQ(array(view), base::json::to_json(kept).dump());
  EXPECT_EQ(array(samples.view()), "[" + serialize_sample(sample(99)) + "]");
  EXPECT_EQ(samples.last_t(), 99u);
  EXPECT_EQ(array(SamplesView{}), "[]");
}

}  // namespace
}  // namespace corvane
