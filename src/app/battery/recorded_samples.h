#pragma once
// The samples of the running (or last) recording, kept in memory for the live view.
//
// A week of recording is 604,800 samples. The live view must not copy them, nor hold the
// recorder's lock while it writes them: the recorder appends under that lock once a second. So a
// sample never moves once appended. Chunk k holds kFirstChunk << k samples and is allocated whole
// when the first of them arrives; the table of chunks has a fixed size, so it never moves either.
// A reader takes a view (the chunks and the count) under the recorder's lock and reads the first
// `count` samples after releasing it, while the recorder appends behind them: the appends touch
// only slots past the count and chunk pointers the view never reads.
//
// Starting a new recording replaces the chunks rather than emptying them; a view taken before keeps
// the old ones alive.

#include <array>
#include <cstddef>
#include <memory>

#include "app/battery/battery_records.h"

namespace corvane {

class SampleChunks {
 public:
  static constexpr size_t kFirstChunk = 1024;
  // 1024 * (2^40 - 1) samples: no recording reaches the end of the table.
  static constexpr size_t kChunks = 40;

  SampleChunks() = default;
  SampleChunks(const SampleChunks&) = delete;
  SampleChunks& operator=(const SampleChunks&) = delete;
  ~SampleChunks();

  // Under the owner's lock.
  void push_back(Sample sample);
  size_t size() const { return size_; }

  // Any thread, for `i` below a size read under the owner's lock.
  const Sample& operator[](size_t i) const;

 private:
  struct Place {
    size_t chunk;
    size_t offset;
  };
  static Place place(size_t i);
  static size_t chunk_size(size_t chunk) { return kFirstChunk << chunk; }

  std::array<Sample*, kChunks> chunks_{};  // raw storage; slots below size_ hold constructed samples
  size_t size_ = 0;
};

// The first `count` samples of some chunks, readable without the owner's lock.
struct SamplesView {
  std::shared_ptr<const SampleChunks> chunks;
  size_t count = 0;

  size_t size() const { return count; }
  const Sample& operator[](size_t i) const { return (*chunks)[i]; }
  const Sample* last() const { return count ? &(*chunks)[count - 1] : nullptr; }
};

// What the recorder keeps: `clear` starts new chunks, `view` shares the current ones. Every call
// under the owner's lock.
class RecordedSamples {
 public:
  void push_back(Sample sample) { chunks_->push_back(std::move(sample)); }
  void clear() { chunks_ = std::make_shared<SampleChunks>(); }
  size_t size() const { return chunks_->size(); }
  SamplesView view() const { return SamplesView{chunks_, chunks_->size()}; }
  const Sample* last() const { return size() ? &(*chunks_)[size() - 1] : nullptr; }

 private:
  std::shared_ptr<SampleChunks> chunks_ = std::make_shared<SampleChunks>();
};

}  // namespace corvane
