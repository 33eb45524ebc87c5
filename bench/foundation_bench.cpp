// Activity-log push rate (echo to /dev/null) and one settings change from the call to the renamed file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "app/common/settings.h"
#include "base/activity_log.h"

namespace {

// Each benchmark thread runs this body, so with Threads(4) every thread opens its own /dev/null
// handle and its own log.
void BM_ActivityLogPush(benchmark::State& state) {
  std::FILE* devnull = std::fopen("/dev/null", "w");
  base::ActivityLog log(base::real_clock(), devnull);
  for (auto _ : state) {
    auto e = base::new_log_entry(base::LogLevel::Debug, "dorn_core::hid", "report 0x05 from usb:3 (32 bytes)");
    log.push(std::move(e));
  }
  state.SetItemsProcessed(state.iterations());
  std::fclose(devnull);
}
BENCHMARK(BM_ActivityLogPush)->Threads(1)->Threads(4);

void BM_SettingsChange(benchmark::State& state) {
  // mkdtemp replaces the six X's in place, so the template must be a writable char array, not a
  // string literal.
  char tmpl[] = "/tmp/corvane-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto store = corvane::SettingsStore::load(dir / "settings.json");
  bool flag = false;
  for (auto _ : state) {
    // Flipping the flag each round means no two consecutive calls pass the same value.
    flag = !flag;
    benchmark::DoNotOptimize(store.set_start_minimized(flag));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SettingsChange)->Unit(benchmark::kMicrosecond);

}  // namespace
