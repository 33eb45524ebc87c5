#include "app/battery/recorded_samples.h"

#include <bit>
#include <cstdlib>
#include <memory>

namespace corvane {

SampleChunks::~SampleChunks() {
  for (size_t i = 0; i < size_; ++i) {
    auto [chunk, offset] = place(i);
    std::destroy_at(&chunks_[chunk][offset]);
  }
  std::allocator<Sample> allocator;
  for (size_t chunk = 0; chunk < kChunks; ++chunk)
    if (chunks_[chunk]) allocator.deallocate(chunks_[chunk], chunk_size(chunk));
}

// Chunk k starts at kFirstChunk * (2^k - 1).
SampleChunks::Place SampleChunks::place(size_t i) {
  const size_t n = i / kFirstChunk + 1;
  const size_t chunk = static_cast<size_t>(std::bit_width(n)) - 1;
  return Place{chunk, i - kFirstChunk * ((size_t{1} << chunk) - 1)};
}

void SampleChunks::push_back(Sample sample) {
  auto [chunk, offset] = place(size_);
  if (chunk >= kChunks) std::abort();  // far beyond any recording's length
  if (!chunks_[chunk]) chunks_[chunk] = std::allocator<Sample>().allocate(chunk_size(chunk));
  std::construct_at(&chunks_[chunk][offset], std::move(sample));
  ++size_;
}

const Sample& SampleChunks::operator[](size_t i) const {
  auto [chunk, offset] = place(i);
  return chunks_[chunk][offset];
}

}  // namespace corvane
