// Battery recordings at their largest: a week of one sample per second (604,800 samples).
//   - analyze_session over a week (goal: under 200 ms);
//   - reading a week-long samples file: parse rate against reading its bytes alone;
//   - battery_sessions cold (every samples file read) and warm (figures from the cache: no samples
//     file opened) over 5 week-long and 100 hour-long sessions;
//   - battery_live after a week of samples: the reply as the command writes it (the samples' kept
//     text copied, goal: under 200 ms), the same into a kept buffer, and as baselines the samples
//     written through the JSON tree and through the tree with the writer the program had before
//     (one library dump per key and scalar);
//   - what battery_live holds the recorder's lock for, and how long the recorder's append waits for
//     that lock while replies are written one after another (goal: never longer than one sample's
//     write, the recorder's append of one line to its samples file).
// Run: build/bench/bench_battery (the store is written to a temporary folder first; ~2 GB free).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/battery/battery.h"
#include "base/file.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr size_t kWeek = 7 * 24 * 3600;
constexpr size_t kHour = 3600;
constexpr uint64_t kStart = 1'741'079'107'042;

// A reading as the keyboard model gives them: both halves discharging, the charger idle; now and
// then a reply missing.
Sample sample_at(size_t i) {
  Sample s;
  s.t = kStart + 1000 * i;
  auto half = [&](uint8_t base_soc, int16_t current) {
    HalfSample h;
    h.soc = static_cast<uint8_t>(base_soc - (i * 60 / kWeek));
    h.voltage_mv = static_cast<uint16_t>(4100 - (i % 600));
    h.current_ma = static_cast<int16_t>(current - static_cast<int16_t>(i % 7));
    h.temp_cdeg = 2500;
    h.tte_min = static_cast<uint16_t>(6000 - i / 120);
    h.chg_status = 0;
    h.charging = false;
    h.vbus = false;
    h.source = LinkSource::from_byte(1);
    return h;
  };
  s.left = half(90, -120);
  s.right = half(85, -110);
  s.usb = ChargePolicy{"battery", 500, 254};
  if (i % 997 == 0) s.errors = {"charge telemetry: no reply"};
  return s;
}

std::vector<Sample> samples(size_t n) {
  std::vector<Sample> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(sample_at(i));
  return out;
}

const std::vector<Sample>& week() {
  static const std::vector<Sample> w = samples(kWeek);
  return w;
}

// A store folder with 5 week-long and 100 hour-long sessions, written once.
struct Store {
  Store() {
    char tmpl[] = "/tmp/corvane-battery-bench-XXXXXX";
    folder = fs::path(::mkdtemp(tmpl)) / "battery";
    fs::create_directories(folder);
    auto write = [&](const std::string& id, size_t n) {
      Session s{.id = id, .deviceName = "Wireless Pellion", .startedAt = kStart, .sampleCount = static_cast<uint32_t>(n)};
      if (!save_session_summary(folder, s)) std::abort();
      std::ofstream out(samples_path(folder, id), std::ios::binary);
      const auto& w = week();
      for (size_t i = 0; i < n; ++i) out << serialize_sample(w[i]) << '\n';
    };
    for (int i = 0; i < 5; ++i) write(fmt::format("{:x}", kStart + i), kWeek);
    for (int i = 0; i < 100; ++i) write(fmt::format("{:x}", kStart + 100 + i), kHour);
    week_file = samples_path(folder, fmt::format("{:x}", kStart));
  }
  ~Store() { fs::remove_all(folder.parent_path()); }
  fs::path folder;
  fs::path week_file;
};

Store& store() {
  static Store s;
  return s;
}

void BM_AnalyzeWeek(benchmark::State& state) {
  const auto& w = week();
  for (auto _ : state) benchmark::DoNotOptimize(analyze_session(w, dorn::core::Half::Left));
}
BENCHMARK(BM_AnalyzeWeek)->Unit(benchmark::kMillisecond);

void BM_AnalyzeWeekBothHalves(benchmark::State& state) {
  const auto& w = week();
  for (auto _ : state) benchmark::DoNotOptimize(analyze_halves(w));
}
BENCHMARK(BM_AnalyzeWeekBothHalves)->Unit(benchmark::kMillisecond);

// The bytes of a week-long samples file, read and nothing else.
void BM_ReadWeekBytes(benchmark::State& state) {
  const auto path = store().week_file;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = base::read_file(path);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ReadWeekBytes)->Unit(benchmark::kMillisecond);

// The same file read and parsed as the store reads it.
void BM_ParseWeekFile(benchmark::State& state) {
  BatteryStore s(store().folder);
  const auto id = fmt::format("{:x}", kStart);
  const auto bytes = fs::file_size(store().week_file);
  for (auto _ : state) {
    auto got = read_session_samples(s, id);
    if (got.size() != kWeek) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ParseWeekFile)->Unit(benchmark::kMillisecond);

// Every listing starts without figures: each samples file is read.
void BM_SessionsCold(benchmark::State& state) {
  BatteryStore s(store().folder);
  Recorder recorder;
  for (auto _ : state) {
    s.cache.lock()->clear();
    auto list = battery_sessions(s, recorder);
    if (list.size() != 105) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SessionsCold)->Unit(benchmark::kMillisecond);

// The figures are cached: only the summaries are read.
void BM_SessionsWarm(benchmark::State& state) {
  BatteryStore s(store().folder);
  Recorder recorder;
  (void)battery_sessions(s, recorder);
  for (auto _ : state) {
    auto list = battery_sessions(s, recorder);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SessionsWarm)->Unit(benchmark::kMillisecond);

// The compact writer as it was: the library's dump for every key and scalar.
void old_write_compact(std::string& out, const base::json::Json& j) {
  using Json = base::json::Json;
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        old_write_compact(out, v);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        old_write_compact(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float: out += base::json::format_float(j.get<double>()); return;
    default: out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

Recorder& week_recorder() {
  static Recorder recorder;
  static bool filled = [] {
    auto r = recorder.inner.lock();
    r->session = Session{.id = "live", .deviceName = "Wireless Pellion", .startedAt = kStart, .sampleCount = kWeek};
    r->recording = true;
    for (const Sample& sample : week()) r->samples.push_back(sample);
    return true;
  }();
  (void)filled;
  return recorder;
}

// The live view after a week of recording: the reply written as the command does it, after the
// lock is released.
void BM_LiveAfterAWeek(benchmark::State& state) {
  (void)week_recorder();  // filled before the clock runs
  size_t bytes = 0;
  for (auto _ : state) {
    auto live = battery_live(week_recorder());
    auto text = base::json::to_text(live);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_LiveAfterAWeek)->Unit(benchmark::kMillisecond);

// The same reply written into one buffer kept from iteration to iteration: the writing alone,
// without the kernel's mapping and zeroing of 240 MB of fresh pages that every real reply pays.
void BM_LiveAfterAWeekWarmBuffer(benchmark::State& state) {
  (void)week_recorder();
  std::string out;
  for (auto _ : state) {
    out.clear();
    base::json::write_text(out, battery_live(week_recorder()));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LiveAfterAWeekWarmBuffer)->Unit(benchmark::kMillisecond);

// What the command does under the recorder's lock: the status and the samples' chunks, no sample.
void BM_LiveUnderTheLock(benchmark::State& state) {
  (void)week_recorder();
  for (auto _ : state) benchmark::DoNotOptimize(battery_live(week_recorder()));
}
BENCHMARK(BM_LiveUnderTheLock)->Unit(benchmark::kMicrosecond);

// What the lock covered before, kept as the baseline: every sample of a week copied.
void BM_CopyAWeekBefore(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Sample> copy = week();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyAWeekBefore)->Unit(benchmark::kMillisecond);

// One sample's write: the recorder's append of one line to a samples file.
void BM_AppendOneSample(benchmark::State& state) {
  const auto folder = store().folder;
  const std::string id = "append";
  size_t i = 0;
  for (auto _ : state) {
    if (!append_sample(folder, id, week()[i++ % kWeek])) std::abort();
  }
  fs::remove(samples_path(folder, id));
}
BENCHMARK(BM_AppendOneSample)->Unit(benchmark::kMicrosecond);

// The recorder appends (lock, append the line, keep the sample) while another thread answers
// battery_live after a week, reply after reply (argument 1; 0: no replies, the same measurement
// alone, for what the machine's scheduling adds by itself). Counters: the append's wait for the
// lock, its longest and its 99th percentile, in microseconds.
void BM_AppendWhileLiveReplies(benchmark::State& state) {
  const bool replying = state.range(0) != 0;
  Recorder recorder;
  {
    auto r = recorder.inner.lock();
    r->session = Session{.id = "live", .deviceName = "Wireless Pellion", .startedAt = kStart, .sampleCount = kWeek};
    r->recording = true;
    for (const Sample& sample : week()) r->samples.push_back(sample);
  }
  const auto folder = store().folder;
  std::atomic<bool> done{false};
  std::atomic<size_t> replies{0};
  std::thread reader([&] {
    if (!replying) ++replies;
    while (replying && !done.load()) {
      auto live = battery_live(recorder);
      benchmark::DoNotOptimize(base::json::to_text(live));
      ++replies;
    }
  });
  while (replies.load() == 0) std::this_thread::yield();
  std::vector<double> waits;
  size_t i = 0;
  for (auto _ : state) {
    const Sample& sample = week()[i++ % kWeek];
    const auto asked = std::chrono::steady_clock::now();
    auto r = recorder.inner.lock();
    waits.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked).count());
    if (!append_sample(folder, "while-live", sample)) std::abort();
    r->samples.push_back(sample);
    ++r->session->sampleCount;
  }
  done = true;
  reader.join();
  fs::remove(samples_path(folder, "while-live"));
  std::ranges::sort(waits);
  state.counters["wait_max_us"] = waits.back();
  state.counters["wait_p99_us"] = waits[waits.size() * 99 / 100];
  state.counters["replies"] = static_cast<double>(replying ? replies.load() : 0);
}
BENCHMARK(BM_AppendWhileLiveReplies)->Unit(benchmark::kMicrosecond)->Iterations(100000)->Arg(0)->Arg(1);

// The same bytes through the JSON tree of the samples.
base::json::Json live_tree() {
  auto live = battery_live(week_recorder());
  return base::json::Json{{"status", base::json::to_json(live.status)}, {"samples", base::json::to_json(week())}};
}

void BM_LiveAfterAWeekTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::json::dump_compact(live_tree()));
}
BENCHMARK(BM_LiveAfterAWeekTree)->Unit(benchmark::kMillisecond);

// The baseline: the tree and the writer before.
void BM_LiveAfterAWeekBefore(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    old_write_compact(out, live_tree());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LiveAfterAWeekBefore)->Unit(benchmark::kMillisecond);

}  // namespace
