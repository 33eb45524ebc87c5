// Exit handling on the manual clock: the 15 s cable-update wait and the 500 ms session-worker wait
// run instantly, and what is asserted is where on that clock each wait ends.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/flash/flash.h"
#include "app/shell/exit.h"
#include "app/shell/setup.h"
#include "base/clock.h"
#include "base/thread.h"
#include "cvn/transport/session.h"
#include "sim/session_rig.h"
#include "test_app.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFlashLog = "corvane_lib::flash";

// A Wireless Pellion on a simulated Bluetooth link with a real keyboard session, whose own waits run
// on a manual clock of their own. The session's worker thread is watched by its kernel thread id, so
// its end is seen even after the session handle has gone to the exit handler.
class LiveKeyboard {
 public:
  LiveKeyboard() {
    // The keyboard has said who it is, so the session's handshake deadline plays no part.
    rig_.expect<cvn::transport::Handshake>();
    tid_ = run_on_worker(std::nullopt);
  }

  ~LiveKeyboard() {
    let_go();
    if (!taken_) (void)rig_.take_session();
    EXPECT_TRUE(wait_worker_gone());
  }

  LiveSession take_session() {
    taken_ = true;
    return rig_.take_session();
  }

  // Keeps the worker busy with the device in a job until let_go().
  void hang() { run_on_worker(released_); }
  void let_go() {
    if (!let_go_set_) let_go_.set_value();
    let_go_set_ = true;
  }

  bool worker_alive() const { return std::filesystem::exists(fmt::format("/proc/self/task/{}", tid_)); }
  // Lets the session's 50 ms waits run out (a closed request channel is seen after the current one)
  // until its thread has ended; false when it is still there after a bounded real-time wait.
  bool wait_worker_gone() {
    for (int i = 0; i < 5000 && worker_alive(); ++i) {
      rig_.clock().advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    return !worker_alive();
  }

 private:
  // Runs a job on the session's worker and returns the worker's thread id once the job has started;
  // the job returns at once, or when `hold` is ready.
  pid_t run_on_worker(std::optional<std::shared_future<void>> hold) {
    auto started = std::make_shared<std::promise<pid_t>>();
    auto tid = started->get_future();
    cvn::transport::SessionJob job = [started, hold](dorn::core::HidLink&, cvn::transport::SessionInfo,
                                                     dorn::core::MessageSink) {
      started->set_value(::gettid());
      if (hold) hold->wait();
    };
    if (!rig_.session().requests().send(cvn::transport::request::Run{std::move(job)}))
      throw std::runtime_error("the session has ended");
    for (int i = 0; i < 5000 && tid.wait_for(1ms) != std::future_status::ready; ++i) rig_.clock().advance(50ms);
    if (tid.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the job never ran");
    return tid.get();
  }

  sim::SessionRig rig_{sim::wireless_pellion(), dorn::core::KeyboardModel::WirelessPellion, {},
                       sim::SessionRig::Link::Bluetooth};
  std::promise<void> let_go_;
  std::shared_future<void> released_ = let_go_.get_future().share();
  bool let_go_set_ = false;
  bool taken_ = false;
  pid_t tid_ = 0;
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
  cable.shared->end(stop);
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
  LiveKeyboard keyboard;
  base::ManualClock clock;
  ConnectionState connection;
  connection.inner.lock()->session = keyboard.take_session();
  connection.inner.lock()->current.status = ConnectionPhase::Ready;

  auto start = clock.now();
  Background exit([&] { stop_live_session(connection, clock); });
  // The worker ends (in real time, on its own clock) once its channel closes; the exit waits on its
  // end, so it is done without the exit clock moving more than one step.
  ASSERT_TRUE(keyboard.wait_worker_gone()) << "closing the request channel stops the worker";
  for (int i = 0; i < 5000 && !exit.finished(); ++i) {
    if (clock.sleepers() > 0) {
      clock.advance(5ms);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(exit.result.wait_for(5s), std::future_status::ready);
  EXPECT_LE(clock.now() - start, 5ms);
  auto state = connection.inner.lock();
  EXPECT_FALSE(state->session.has_value());
  EXPECT_EQ(state->current.status, ConnectionPhase::Disconnected);
  EXPECT_EQ(state->session_generation, 1u);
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
  LiveKeyboard keyboard;
  keyboard.hang();
  SteppingClock clock;
  ConnectionState connection;
  connection.inner.lock()->session = keyboard.take_session();

  auto start = clock.now();
  stop_live_session(connection, clock);
  EXPECT_EQ(clock.now() - start, 500ms);
  EXPECT_EQ(clock.sleeps, 0) << "one wait on the worker's end signal, no polling";
  EXPECT_TRUE(keyboard.worker_alive()) << "the worker is detached, never joined";
  EXPECT_FALSE(connection.inner.lock()->session.has_value());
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
  LiveKeyboard keyboard;
  keyboard.hang();
  app.state<ConnectionState>().inner.lock()->session = keyboard.take_session();
  Background exit([&] { handle_exit(app, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  EXPECT_TRUE(stop->load());
  clock.advance(15s);
  while (!exit.finished())
    if (clock.wait_for_sleepers(1, 10ms)) clock.advance(5ms);
  EXPECT_FALSE(app.state<ConnectionState>().inner.lock()->session.has_value());
}

// The process ends while a thread logs as fast as it can: nothing the thread reaches (the log store,
// the logger, its filter) is destroyed under it. Under AddressSanitizer a use after destruction
// would end the child with a report instead of status 3.
TEST(ExitDeathTest, EndsWhileAThreadLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_logger();
        std::promise<void> logging;
        auto thread = base::spawn_thread("cvn-busy-log", base::kThreadStack, [&logging] {
          base::warn("corvane::app", "busy");
          logging.set_value();
          for (;;) base::warn("corvane::app", "busy");
        });
        if (!thread) std::_Exit(1);
        thread->detach();
        logging.get_future().wait();
        end_process(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace corvane
