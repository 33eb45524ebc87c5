#pragma once
// What targets share that drive code which waits and reads one reply after another: a clock on
// which nothing blocks, and the input cut into replies.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace fuzz {

// Every sleep and every wait moves the clock to its end at once: minutes of waiting take no time.
class JumpingClock final : public base::Clock {
 public:
  base::SteadyTime now() const override { return now_; }
  base::WallTime wall() const override { return base::WallTime{} + std::chrono::hours(24 * 365 * 50); }
  void sleep_until(base::SteadyTime deadline) override { jump(deadline); }
  void jump(base::SteadyTime to) {
    if (to > now_) now_ = to;
  }

 protected:
  void wait_once(std::unique_lock<std::mutex>&, std::condition_variable&, base::SteadyTime deadline) override {
    jump(deadline);
  }

 private:
  base::SteadyTime now_{std::chrono::hours(1)};
};

// The input taken a piece at a time: a length byte, then that many bytes (fewer at the end).
class Pieces {
 public:
  Pieces(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A piece of at most `most` bytes, its length the next byte modulo most + 1.
  std::vector<uint8_t> piece(size_t most) {
    const size_t want = byte() % (most + 1);
    const size_t n = std::min(want, size_ - std::min(at_, size_));
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  // The next `n` bytes (fewer at the end).
  std::vector<uint8_t> take(size_t n) {
    const size_t from = std::min(at_, size_);
    n = std::min(n, size_ - from);
    at_ = from + n;
    return {data_ + from, data_ + from + n};
  }
  // What is left, whole.
  std::vector<uint8_t> rest() {
    std::vector<uint8_t> out(data_ + std::min(at_, size_), data_ + size_);
    at_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzz
