/*
 * Starts pthreads that run a std::function through guarded and wraps each handle in a movable
 * Thread. spawn_thread gives a heap Start to thread_main, which takes ownership of it and frees
 * it.
 */
#include "base/thread.h"

#include <memory>

#include "base/guard.h"

namespace base {
namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // Linux keeps 15 bytes of a thread name plus the terminator, and pthread_setname_np refuses a
    // longer one, so the name is cut first.
    std::string shortened = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortened.c_str());
  }
  // An exception must not end the process from here (std::terminate): it is logged instead.
  guarded("base::thread", start->name.empty() ? std::string_view("a thread") : std::string_view(start->name),
          start->fn);
  return nullptr;
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The handle being replaced is detached, never joined, so assignment never blocks.
    if (joinable_) pthread_detach(handle_);
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) pthread_detach(handle_);
}

void Thread::join() {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  pthread_detach(handle_);
  joinable_ = false;
}

std::expected<Thread, IoError> spawn_thread(std::string name, size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(IoError::from_errno(rc));
  }
  auto* start = new Start{std::move(name), std::move(fn)};
  Thread thread;
  int rc = pthread_create(&thread.handle_, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // thread_main never ran, so the Start is freed here; on success the new thread owns it.
    delete start;
    return std::unexpected(IoError::from_errno(rc));
  }
  thread.joinable_ = true;
  return thread;
}

}  // namespace base
