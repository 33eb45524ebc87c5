#pragma once
// The samples of the running (or last) recording, kept in memory for the live view.
//
// A week of recording is 604,800 samples, about 240 MB as the live view writes them. The view must
// neither hold the recorder's lock while it writes them (the recorder appends under that lock once
// a second) nor write them again at every call. So each sample is kept as its JSON text, written
// once when it is appended, after a "," from the second on: the view's "samples" array is the
// kept text between "[" and "]". The text lives in chunks that never move (chunk k holds
// kFirstChunk << k bytes, the table of chunks has a fixed size), so a reader that took the length
// under the lock copies the bytes before it after releasing the lock, while the recorder appends
// behind them: appends touch only bytes past that length and chunk pointers it never reads.
//
// Starting a new recording replaces the text rather than emptying it; a view taken before keeps the
// old one alive.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/battery/battery_records.h"

namespace corvane {

class SampleText {
 public:
  static constexpr size_t kFirstChunk = size_t{1} << 16;
  // 64 KiB * (2^40 - 1) bytes: no recording reaches the end of the table.
  static constexpr size_t kChunks = 40;

  SampleText() = default;
  SampleText(const SampleText&) = delete;
  SampleText& operator=(const SampleText&) = delete;
  ~SampleText();

  // Under the owner's lock.
  void append(std::string_view bytes);
  size_t size() const { return size_; }

  // Any thread: appends the first `n` bytes to `out`, `n` at most a size read under the owner's lock.
  void copy_to(std::string& out, size_t n) const;

 private:
  static size_t chunk_start(size_t chunk) { return kFirstChunk * ((size_t{1} << chunk) - 1); }
  static size_t chunk_size(size_t chunk) { return kFirstChunk << chunk; }

  std::array<char*, kChunks> chunks_{};
  size_t size_ = 0;
};

// The samples as they stood when it was taken, readable without the owner's lock.
struct SamplesView {
  std::shared_ptr<const SampleText> text;
  size_t bytes = 0;
  size_t count = 0;

  size_t size() const { return count; }
  // The samples as a JSON array, appended to `out`.
  void write_array(std::string& out) const;
};

// What the recorder keeps: `clear` starts a new text, `view` shares the current one. Every call
// under the owner's lock.
class RecordedSamples {
 public:
  void push_back(const Sample& sample);
  void clear();
  size_t size() const { return count_; }
  SamplesView view() const { return SamplesView{text_, text_->size(), count_}; }
  // The time of the last sample kept.
  std::optional<uint64_t> last_t() const { return last_t_; }

 private:
  std::shared_ptr<SampleText> text_ = std::make_shared<SampleText>();
  size_t count_ = 0;
  std::optional<uint64_t> last_t_;
};

}  // namespace corvane
