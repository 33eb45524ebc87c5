// The recorder's stop and its live view, over a recording put in place by hand.

#include <gtest/gtest.h>

#include "app/battery.h"
#include "app/setup.h"
#include "base/file.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using testing::invoke;

// Each test gets a fresh TestApp and the app built from it. SetUp stops the test unless setup(app)
// succeeds, so every command below runs on a prepared app.
class BatteryRecorder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup(app)); }
  // Sends the command with an empty JSON argument object and blocks until its reply arrives.
  framework::Response call(std::string command) { return invoke(app, std::move(command), "{}").get(); }

  testing::TestApp t;
  framework::App app = t.app();
};

TEST_F(BatteryRecorder, StopsOnceAndKeepsTheSamples) {
  auto seq = testing::last_seq();
  // With no session, the stop still answers: every status field is empty and recording is false.
  EXPECT_EQ(call("battery_stop"), (framework::Response{true, R"({"session":null,"recording":false,"error":null})"}));
  EXPECT_TRUE(testing::entries_since(seq, "corvane::keyboard").empty()) << "nothing was recording";

  Session s;
  s.id = "1956066d5e2";
  s.deviceName = "Wireless Pellion";
  s.startedAt = 1741079107042;
  s.sampleCount = 1;
  Sample a;
  a.t = s.startedAt;
  // The token starts false, so reading it after stop_on_disconnect shows whether the disconnect
  // stopped the recording.
  RecordingToken token = std::make_shared<std::atomic<bool>>(false);
  {
    // The block ends the lock guard r before the recorder is stopped and queried below.
    auto r = app.state<Recorder>().inner.lock();
    r->session = s;
    r->recording = true;
    r->samples = {a};
    r->token = token;
  }
  stop_on_disconnect(app);
  EXPECT_TRUE(token->load());
  auto status = call("battery_stop");
  auto live = Json::parse(call("battery_live").json);
  EXPECT_EQ(live["status"]["recording"], false);
  EXPECT_EQ(live["status"]["error"], "Keyboard disconnected");
  // The hand-made sample set only its time, so both sides come out as empty objects.
  EXPECT_EQ(live["samples"], Json::parse(R"([{"t":1741079107042,"left":{},"right":{}}])"));
  EXPECT_EQ(Json::parse(status.json), live["status"]);

  auto notices = testing::entries_since(seq, "corvane::keyboard");
  ASSERT_EQ(notices.size(), 1u) << "two stops, one notice";
  EXPECT_EQ(notices[0].message, "Battery recording stopped");
  EXPECT_EQ(notices[0].detail, "Keyboard disconnected");
  // The stopped session is written to battery/<id>.json under the data folder and must read back
  // as a session.
  auto saved = read_session_text(base::read_file(t.data_dir() / "battery" / "1956066d5e2.json").value());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->endedAt);
  EXPECT_EQ(saved->endedAt, live["status"]["session"]["endedAt"].get<uint64_t>());
}

}  // namespace
}  // namespace corvane
