/*
 * Holds a recording's samples as append-only JSON text in fixed chunks and writes it out as the
 * live view's array. push_back writes each sample's text once; view captures the byte length, and
 * write_array copies only that many bytes, so a view never shows later appends. clear swaps in a
 * new text rather than emptying the shared one.
 */
#include "app/battery/recorded_samples.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane {

SampleText::~SampleText() {
  std::allocator<char> allocator;
  for (size_t chunk = 0; chunk < kChunks; ++chunk)
    if (chunks_[chunk]) allocator.deallocate(chunks_[chunk], chunk_size(chunk));
}

void SampleText::append(std::string_view bytes) {
  size_t chunk = 0;
  while (chunk_start(chunk + 1) <= size_) ++chunk;
  while (!bytes.empty()) {
    if (chunk >= kChunks) std::abort();  // far beyond any recording's length
    if (!chunks_[chunk]) chunks_[chunk] = std::allocator<char>().allocate(chunk_size(chunk));
    const size_t offset = size_ - chunk_start(chunk);
    // This fills the rest of the current chunk. On the next pass size_ equals the next chunk's
    // start, so writing resumes at offset 0.
    const size_t n = std::min(bytes.size(), chunk_size(chunk) - offset);
    std::memcpy(chunks_[chunk] + offset, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
    ++chunk;
  }
}

void SampleText::copy_to(std::string& out, size_t n) const {
  // The loop stops at the first chunk that starts at or past n, and cuts the last chunk it copies
  // to the bytes below n.
  for (size_t chunk = 0; chunk < kChunks && chunk_start(chunk) < n; ++chunk)
    out.append(chunks_[chunk], std::min(chunk_size(chunk), n - chunk_start(chunk)));
}

void SamplesView::write_array(std::string& out) const {
  out += '[';
  if (text) text->copy_to(out, bytes);
  out += ']';
}

void RecordedSamples::push_back(const Sample& sample) {
  std::string line;
  if (count_) line += ',';
  base::json::write_text(line, sample);
  text_->append(line);
  ++count_;
  last_t_ = sample.t;
}

void RecordedSamples::clear() {
  text_ = std::make_shared<SampleText>();
  count_ = 0;
  last_t_.reset();
}

}  // namespace corvane
