#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/clock.h"
#include "base/worker.h"

namespace {

using namespace std::chrono_literals;

TEST(Worker, NameAndStack) {
  std::promise<std::string> name;
  std::promise<size_t> stack;
  auto w = base::Worker::spawn("cvn-a-very-long-worker-name", 4 * 1024 * 1024, [&](base::StopToken) {
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", ::gettid()));
    std::string n;
    std::getline(comm, n);
    name.set_value(n);
    pthread_attr_t attr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    stack.set_value(size);
  });
  ASSERT_TRUE(w);
  EXPECT_EQ(name.get_future().get(), "cvn-a-very-long");
  EXPECT_GE(stack.get_future().get(), 4u * 1024 * 1024);
  base::ManualClock clock;
  EXPECT_TRUE(w->join_for(clock, 5s));
  EXPECT_FALSE(w->joinable());
}

// The body waits on its token through a manual clock: a stop ends the wait, a time-out does too.
TEST(Worker, StopRequestEndsTheBodysWait) {
  base::ManualClock clock;
  std::atomic<int> outcome = -1;
  auto w = base::Worker::spawn("test-stop", [&](base::StopToken stop) {
    outcome = stop.wait_for(clock, 1h) ? 1 : 0;
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(59min);
  EXPECT_FALSE(w->finished());
  EXPECT_FALSE(w->stop_requested());
  w->request_stop();
  EXPECT_TRUE(w->stop_requested());
  EXPECT_TRUE(w->join_for(base::real_clock(), 5s));
  EXPECT_EQ(outcome, 1);
  EXPECT_TRUE(w->finished());

  auto timed = base::Worker::spawn("test-stop", [&](base::StopToken stop) {
    outcome = stop.wait_for(clock, 1h) ? 1 : 0;
  });
  ASSERT_TRUE(timed);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(1h);
  EXPECT_TRUE(timed->join_for(base::real_clock(), 5s));
  EXPECT_EQ(outcome, 0);
}

// A body blocked elsewhere (here an eventfd, and a channel) is woken by the wake-up it registered;
// one registered after the stop runs at once.
TEST(Worker, WakeUpsReachABlockedBody) {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto w = base::Worker::spawn("test-wake", [fd](base::StopToken stop) {
    stop.on_stop([fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);
  });
  ASSERT_TRUE(w);
  w->request_stop();
  w->request_stop();  // a second request changes nothing
  EXPECT_TRUE(w->join_for(base::real_clock(), 5s));
  ::close(fd);

  auto [tx, rx] = base::channel<int>();
  auto ch = base::Worker::spawn("test-wake", [rx = std::move(rx)](base::StopToken) mutable { (void)rx.recv(); });
  ASSERT_TRUE(ch);
  ch->request_stop();
  int ran = 0;
  ch->token().on_stop([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  ch->token().on_stop([tx = std::move(tx)]() mutable { tx.reset(); });  // the last sender closes the channel
  EXPECT_TRUE(ch->join_for(base::real_clock(), 5s));
}

// The bounded join waits on the manual clock: advancing past the bound ends it, the thread is left
// running (detached), and its end is still seen through the end signal.
TEST(Worker, BoundedJoinLeavesAHungThread) {
  base::ManualClock clock;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto w = base::Worker::spawn("test-hung", [gate](base::StopToken) { gate.wait(); });
  ASSERT_TRUE(w);
  auto end = w->end();
  std::future<bool> joined = std::async(std::launch::async, [&] { return w->join_for(clock, 500ms); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(499ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_FALSE(joined.get());
  EXPECT_FALSE(w->joinable());
  EXPECT_FALSE(end.ended());
  release.set_value();
  EXPECT_TRUE(end.wait(5s));
}

// A body that ends while the join waits ends the join at once, without moving the clock.
TEST(Worker, BoundedJoinEndsWhenTheBodyReturns) {
  base::ManualClock clock;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto w = base::Worker::spawn("test-ends", [gate](base::StopToken) { gate.wait(); });
  ASSERT_TRUE(w);
  const auto start = clock.now();
  std::future<bool> joined = std::async(std::launch::async, [&] { return w->join_for(clock, 500ms); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  release.set_value();
  EXPECT_TRUE(joined.get());
  EXPECT_EQ(clock.now(), start);
}

// Dropping a worker asks it to stop and never waits; what the body captured is gone before its end
// is told.
TEST(Worker, DroppedWorkerStopsAndGoes) {
  auto [tx, rx] = base::channel<int>();
  std::optional<base::WorkerEnd> end;
  {
    auto w = base::Worker::spawn("test-drop", [tx = std::move(tx)](base::StopToken stop) {
      while (!stop.wait_for(base::real_clock(), 1s)) {
      }
    });
    ASSERT_TRUE(w);
    end = w->end();
  }
  EXPECT_TRUE(end->wait(5s));
  EXPECT_EQ(rx.try_recv().error(), base::RecvError::Disconnected);
}

// A body that throws still ends the worker: its end is told, what it captured is gone, and the
// thread's border keeps the exception from ending the program.
TEST(Worker, ABodyThatThrowsStillTellsItsEnd) {
  auto [tx, rx] = base::channel<int>();
  auto w = base::Worker::spawn("test-throws", [tx = std::move(tx)](base::StopToken) {
    throw std::runtime_error("the body failed");
  });
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->end().wait(5s));
  EXPECT_TRUE(w->finished());
  EXPECT_EQ(rx.try_recv().error(), base::RecvError::Disconnected);
  w->join();
}

}  // namespace
