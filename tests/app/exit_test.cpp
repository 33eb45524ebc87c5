// Exit handling on the manual clock: the 15 s cable-update wait and the 500 ms session-worker wait
// run instantly, and what is asserted is where on that clock each wait ends.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/exit.h"
#include "app/setup.h"
#include "base/clock.h"
#include "base/thread.h"
#include "test_app.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFlashLog = "corvane_lib::flash";

// A session worker like the real one: it serves requests until the channel closes. `hang` keeps it
// busy with the device until the test lets go.
struct Worker {
  explicit Worker(bool hang) {
    auto [tx, rx] = base::channel<SessionRequest>();
    auto release = released;
    auto flag = done;
    auto thread = *base::spawn_thread("cvn-hid-session", base::kThreadStack, [rx, hang, release, flag]() mutable {
      if (hang) release.wait();
      while (rx.recv()) {
      }
      flag->store(true);
    });
    session.emplace(tx, DeviceInfo{}, std::move(thread), done);
  }
  ~Worker() { let_go.set_value(); }

  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::optional<LiveSession> session;
};

// Runs `fn` on a thread and reports whether it has returned.
struct Background {
  template <class Fn>
  explicit Background(Fn fn) : result(std::async(std::launch::async, std::move(fn))) {}
  bool finished() { return result.wait_for(0s) == std::future_status::ready; }
  std::future<void> result;
};

TEST(Exit, CableUpdateThatStopsIsWaitedForWithoutWarning) {
  base::ManualClock clock;
  CableUpdate cable;
  auto stop = cable.shared->begin();
  auto seq = testing::last_seq();

  Background exit([&] { stop_cable_update(&cable, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  EXPECT_TRUE(stop->load()) << "the update is asked to stop before the wait";
  clock.advance(14s);
  EXPECT_FALSE(exit.finished());
  cable.shared->end();
  exit.result.get();
  EXPECT_TRUE(testing::entries_since(seq, kFlashLog).empty());
}

TEST(Exit, CableUpdateThatNeverStopsIsLeftAfterFifteenSeconds) {
  base::ManualClock clock;
  CableUpdate cable;
  cable.shared->begin();
  auto seq = testing::last_seq();

  Background exit([&] { stop_cable_update(&cable, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(14999ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  EXPECT_FALSE(exit.finished());
  clock.advance(1ms);
  exit.result.get();

  auto warnings = testing::entries_since(seq, kFlashLog);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::LogLevel::Warn);
  EXPECT_EQ(warnings[0].message, "the cable update did not stop within 15s of quitting");
}

TEST(Exit, NoCableUpdateNoWait) {
  base::ManualClock clock;
  CableUpdate cable;
  auto seq = testing::last_seq();
  stop_cable_update(&cable, clock);
  stop_cable_update(nullptr, clock);
  EXPECT_TRUE(testing::entries_since(seq, kFlashLog).empty());
}

TEST(Exit, SessionWorkerThatEndsIsDetachedAtOnce) {
  base::ManualClock clock;
  ConnectionState connection;
  Worker worker(false);
  auto done = worker.done;
  connection.inner->lock()->session = std::move(*worker.session);
  connection.inner->lock()->status = ConnectionPhase::Ready;

  auto start = clock.now();
  Background exit([&] { stop_live_session(connection, clock); });
  // The worker ends (in real time) once its channel closes; the clock moves only after that, so
  // the exit must be done after at most one 5 ms poll.
  for (int i = 0; i < 5000 && !done->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done->load()) << "closing the request channel stops the worker";
  for (int i = 0; i < 5000 && !exit.finished(); ++i) {
    if (clock.sleepers() > 0) {
      clock.advance(5ms);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(exit.result.wait_for(5s), std::future_status::ready);
  EXPECT_LE(clock.now() - start, 5ms);
  auto state = connection.inner->lock();
  EXPECT_FALSE(state->session.has_value());
  EXPECT_EQ(state->status, ConnectionPhase::Idle);
  EXPECT_EQ(state->generation, 1u);
}

// A clock whose every wait lasts exactly until its deadline, so a wait that nothing ends runs
// through in one go and its length can be read off the clock.
class SteppingClock final : public base::Clock {
 public:
  base::SteadyTime now() const override { return now_; }
  base::WallTime wall() const override { return base::WallTime{}; }
  void sleep_until(base::SteadyTime deadline) override {
    ++sleeps;
    now_ = std::max(now_, deadline);
  }
  int sleeps = 0;

 protected:
  void wait_once(std::unique_lock<std::mutex>&, std::condition_variable&, base::SteadyTime deadline) override {
    now_ = std::max(now_, deadline);
  }

 private:
  base::SteadyTime now_{};
};

TEST(Exit, HungSessionWorkerIsLeftAfterFiveHundredMilliseconds) {
  SteppingClock clock;
  ConnectionState connection;
  Worker worker(true);
  connection.inner->lock()->session = std::move(*worker.session);

  auto start = clock.now();
  stop_live_session(connection, clock);
  EXPECT_EQ(clock.now() - start, 500ms);
  EXPECT_EQ(clock.sleeps, 100) << "one check every 5 ms";
  EXPECT_FALSE(worker.done->load()) << "the worker is detached, never joined";
}

TEST(Exit, OnlyTheFinalExitEventActs) {
  testing::TestApp t;
  auto app = t.app();
  ASSERT_TRUE(setup(app));
  auto stop = app.state<CableUpdate>().shared->begin();
  for (auto kind : {framework::RunEvent::Kind::Ready, framework::RunEvent::Kind::ExitRequested}) {
    on_run_event(app, framework::RunEvent{kind, 0});
    EXPECT_FALSE(stop->load());
  }
  // The whole exit path with both waits on the manual clock.
  base::ManualClock clock;
  Worker worker(true);
  app.state<ConnectionState>().inner->lock()->session = std::move(*worker.session);
  Background exit([&] { handle_exit(app, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  EXPECT_TRUE(stop->load());
  clock.advance(15s);
  while (!exit.finished())
    if (clock.wait_for_sleepers(1, 10ms)) clock.advance(5ms);
  EXPECT_FALSE(app.state<ConnectionState>().inner->lock()->session.has_value());
}

}  // namespace
}  // namespace corvane
