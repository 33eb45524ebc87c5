#include "base/worker.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {
namespace detail {

struct WorkerShared {
  std::mutex mutex;
  std::condition_variable changed;  // a stop request or the body's end
  bool stop = false;
  bool ended = false;
  std::vector<std::function<void()>> wakes;
};

}  // namespace detail

namespace {

void request(detail::WorkerShared& s) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(s.mutex);
    if (s.stop) return;
    s.stop = true;
    wakes.swap(s.wakes);
  }
  s.changed.notify_all();
  // Outside the lock: a wake-up may take locks of its own that the body holds while it registers.
  for (auto& w : wakes) w();
}

}  // namespace

bool StopToken::stop_requested() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stop;
}

bool StopToken::wait_until(Clock& clock, SteadyTime deadline) const {
  std::unique_lock lock(shared_->mutex);
  return clock.wait_until(lock, shared_->changed, deadline, [&] { return shared_->stop; });
}

void StopToken::on_stop(std::function<void()> wake) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stop) {
      shared_->wakes.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

bool WorkerEnd::ended() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

bool WorkerEnd::wait_until(Clock& clock, SteadyTime deadline) const {
  if (!shared_) return true;
  std::unique_lock lock(shared_->mutex);
  return clock.wait_until(lock, shared_->changed, deadline, [&] { return shared_->ended; });
}

std::expected<Worker, IoError> Worker::spawn(std::string name, size_t stack_bytes, Body body) {
  auto shared = std::make_shared<detail::WorkerShared>();
  // Held through a pointer: the thread's start function must be copyable, the body need not be.
  auto held = std::make_shared<Body>(std::move(body));
  auto thread = spawn_thread(std::move(name), stack_bytes, [shared, held] {
    // The end is told however the body leaves, an exception included (the thread's border logs it).
    struct TellEnd {
      detail::WorkerShared& shared;
      Body& body;
      ~TellEnd() {
        body = nullptr;  // what the body captured goes before the end is told
        {
          std::lock_guard lock(shared.mutex);
          shared.ended = true;
          shared.wakes.clear();
        }
        shared.changed.notify_all();
      }
    } tell{*shared, *held};
    (*held)(StopToken(shared));
  });
  if (!thread) return std::unexpected(thread.error());
  Worker w;
  w.shared_ = std::move(shared);
  w.thread_ = std::move(*thread);
  return w;
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    if (shared_) request(*shared_);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Worker::~Worker() {
  if (shared_) request(*shared_);
}

void Worker::request_stop() const {
  if (shared_) request(*shared_);
}

bool Worker::stop_requested() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->stop;
}

bool Worker::finished() const { return end().ended(); }

bool Worker::join_for(Clock& clock, std::chrono::nanoseconds timeout) {
  if (!end().wait_until(clock, clock.now() + timeout)) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

void Worker::join() { thread_.join(); }

}  // namespace base
