/*
 * Tests the channel, ManualClock, spawn_thread and the lock wrappers. Senders can be copied; the
 * receiver sees Disconnected only after every sender is gone and the queue is empty. ManualClock
 * time moves only on advance. wait_for_sleepers lets a test wait, in real time, until a thread is
 * blocked on the clock before advancing it, so the advance is not missed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/channel.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/thread.h"

namespace {

using namespace std::chrono_literals;

TEST(Channel, EndsWhenLastSenderGoes) {
  auto [tx, rx] = base::channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  // Drops one sender; the channel stays open because tx2 is still alive.
  tx.reset();
  EXPECT_TRUE(tx2.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), base::RecvError::Empty);
  tx2.reset();
  // Disconnected comes only after both messages were taken and the last sender was reset.
  EXPECT_EQ(rx.recv().error(), base::RecvError::Disconnected);
}

TEST(Channel, SendFailsWithoutReceiver) {
  auto [tx, rx] = base::channel<int>();
  rx.reset();
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, ManyThreadsDeliverEverything) {
  auto [tx, rx] = base::channel<int>();
  std::vector<base::Thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of tx; t * 1000 + i gives every thread a distinct value, 0
    // to 3999 in all.
    threads.push_back(*base::spawn_thread("test-send", base::kThreadStack, [tx = tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    }));
  }
  // With the main copy gone, recv returns an error once all four threads have finished and dropped
  // their copies, and that ends the loop.
  tx.reset();
  long sum = 0, count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 4000);
  // 0 + 1 + ... + 3999 = 3999 * 4000 / 2 = 7998000.
  EXPECT_EQ(sum, 3999L * 4000 / 2);
}

TEST(ManualClock, TimedReceiveWaitsForAdvance) {
  base::ManualClock clock;
  auto [tx, rx] = base::channel<int>();
  std::atomic<int> outcome{-1};
  auto waiter = base::spawn_thread("test-wait", base::kThreadStack, [&, rx = rx]() mutable {
    auto r = rx.recv_for(180s, clock);
    // 1 means a message arrived, 10 plus the error code means it failed, and -1 means the wait has
    // not ended.
    outcome = r ? 1 : static_cast<int>(r.error()) + 10;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(179s);
  EXPECT_EQ(outcome.load(), -1);
  clock.advance(1s);
  waiter->join();
  EXPECT_EQ(outcome.load(), 10 + static_cast<int>(base::RecvError::Timeout));
  // The woken thread no longer counts as a sleeper.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, MessageEndsTheWaitEarly) {
  base::ManualClock clock;
  auto [tx, rx] = base::channel<int>();
  std::atomic<int> got{0};
  auto waiter = base::spawn_thread("test-wait", base::kThreadStack, [&, rx = rx]() mutable {
    if (auto r = rx.recv_for(5s, clock)) got = *r;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  tx.send(7);
  waiter->join();
  EXPECT_EQ(got.load(), 7);
}

TEST(ManualClock, SleepEndsAtDeadline) {
  base::ManualClock clock;
  auto start = clock.now();
  std::atomic<bool> done{false};
  auto sleeper = base::spawn_thread("test-sleep", base::kThreadStack, [&] {
    clock.sleep_for(15s);
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  // Fourteen steps of one second leave the sleeper one second short of its fifteen-second
  // deadline.
  for (int i = 0; i < 14; ++i) clock.advance(1s);
  EXPECT_FALSE(done.load());
  clock.advance(1s);
  sleeper->join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(clock.now() - start, 15s);
  // A time before the epoch gives 0 and not a negative count.
  EXPECT_EQ(base::unix_ms(base::WallTime{} - 1s), 0u);
}

TEST(Thread, NameAndStack) {
  std::string name;
  size_t stack = 0;
  auto t = base::spawn_thread("cvn-a-very-long-thread-name", 8 * 1024 * 1024, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  // Linux keeps 15 bytes of a thread name, so the name is cut to "cvn-a-very-long".
  EXPECT_EQ(name, "cvn-a-very-long");
  // The system may round the stack size up, so only a lower bound is checked.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(Locks, GuardsGiveAccess) {
  base::Mutex<std::vector<int>> m;
  m.lock()->push_back(1);
  EXPECT_EQ(m.get().size(), 1u);
  base::RwLock<int> rw(5);
  *rw.write() += 1;
  EXPECT_EQ(*rw.read(), 6);
}

// The guard is destroyed while the exception unwinds, which marks the mutex as poisoned, so the
// next lock ends the process with a message that contains "poisoned".
TEST(LocksDeathTest, PoisonedLockStopsTheNextUser) {
  base::Mutex<int> m;
  try {
    auto g = m.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::exception&) {
  }
  EXPECT_DEATH(m.lock(), "poisoned");
}

}  // namespace
