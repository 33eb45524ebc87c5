// Decode rate of the keyboard's HID messages: a mix as a live wireless keyboard sends it (key
// presses and releases, layer changes, telemetry, charge telemetry, radio information, record
// pieces), and the two extremes (a key press, a full telemetry record).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "dorn/hid_proto/codec.h"

namespace {

using Msg = std::array<uint8_t, 32>;

Msg make(std::initializer_list<uint8_t> head) {
  Msg m{};
  std::copy(head.begin(), head.end(), m.begin());
  return m;
}

Msg telemetry() {
  Msg m = make({13, 1, 29, 80, 0x83, 1, 75, 0x80, 2, 0xFF, 0xFF, 0xFF, 0, 0, 0xF4, 1, 0xFA, 0, 2,
                1, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 1, 0, 0});
  return m;
}

std::vector<Msg> mix() {
  std::vector<Msg> v;
  for (int i = 0; i < 8; ++i) {
    v.push_back(make({6, static_cast<uint8_t>(i % 6), static_cast<uint8_t>(i % 4), 0xFE}));
    v.push_back(make({7, static_cast<uint8_t>(i % 6), static_cast<uint8_t>(i % 4), 0xFE}));
  }
  v.push_back(make({5, 2, 0xFE}));
  v.push_back(telemetry());
  v.push_back(make({14, 1, 28, 1, 0x10, 0x0E, 0x9C, 0xFF, 0xC4, 9, 0x3C, 0, 0xFF, 0xFF, 0x41, 5, 0xFF,
                    2, 0x20, 0x0E, 0, 0, 0, 0, 0xFE, 0xFF, 0x10, 0, 1, 0xFF, 0}));
  v.push_back(make({18, 1, 7, 2, 1, 0, 0, 0x39, 0x30, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  v.push_back(make({20, 0, 0, 40, 0, 0, 0, 24, 'N', 'F', 'R', 'Z', 0, 0, 0, 0, 0, 0, 1, 2}));
  v.push_back(make({0, 'w', 'p', 'e', 'l', '/', 'r', 'e', 'v', '-', 'e', 0xFE}));
  return v;
}

void run(benchmark::State& state, const std::vector<Msg>& msgs) {
  size_t i = 0;
  for (auto _ : state) {
    auto d = dorn::hid_proto::decode_message(msgs[i]);
    benchmark::DoNotOptimize(d);
    if (++i == msgs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeLiveMix(benchmark::State& state) { run(state, mix()); }
void BM_DecodeKeyPress(benchmark::State& state) { run(state, {make({6, 4, 4, 0xFE})}); }
void BM_DecodeTelemetry(benchmark::State& state) { run(state, {telemetry()}); }

BENCHMARK(BM_DecodeLiveMix);
BENCHMARK(BM_DecodeKeyPress);
BENCHMARK(BM_DecodeTelemetry);

}  // namespace
