// The dispatcher alone, without the page and the webview: the native share of a command's round
// trip, for comparison with bench/command_roundtrip.py (the same commands from the page).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "app/shell/commands.h"
#include "app/shell/setup.h"
#include "framework/testing.h"

namespace {

namespace fs = std::filesystem;

// A headless application over a temporary home, set up as at start.
struct Shell {
  Shell() {
    char tmpl[] = "/tmp/corvane-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    framework::AppContext context;
    context.package.version = "2.1.1";
    context.identifier = "com.norvik.corvane";
    app = std::make_unique<framework::App>(framework::testing::headless_app(
        std::move(context), framework::testing::paths_under_home("com.norvik.corvane", home)));
    if (!corvane::setup(*app)) std::abort();
  }
  ~Shell() { fs::remove_all(home); }

  // One call, waited for until its reply.
  void call(const char* command) {
    std::promise<void> replied;
    framework::Invoke invoke(command, framework::json_payload(framework::Json::object()), "main",
                             [&replied](framework::Response) { replied.set_value(); });
    corvane::dispatch_command(*app, invoke);
    replied.get_future().wait();
  }

  fs::path home;
  std::unique_ptr<framework::App> app;
};

Shell& shell() {
  static Shell s;
  return s;
}

void BM_DispatchMain(benchmark::State& state) {
  for (auto _ : state) shell().call("get_settings");
}
BENCHMARK(BM_DispatchMain)->Unit(benchmark::kMicrosecond);

void BM_DispatchTask(benchmark::State& state) {
  for (auto _ : state) shell().call("list_running_apps");
}
BENCHMARK(BM_DispatchTask)->Unit(benchmark::kMicrosecond);

// 1,000 task commands in flight, from dispatch to the last reply.
void BM_DispatchTaskBurst(benchmark::State& state) {
  constexpr int kCalls = 1000;
  for (auto _ : state) {
    std::atomic<int> left = kCalls;
    std::promise<void> all;
    for (int i = 0; i < kCalls; ++i) {
      framework::Invoke invoke("list_running_apps", framework::json_payload(framework::Json::object()), "main", [&](framework::Response) {
        if (--left == 0) all.set_value();
      });
      corvane::dispatch_command(*shell().app, invoke);
    }
    all.get_future().wait();
  }
}
BENCHMARK(BM_DispatchTaskBurst)->Unit(benchmark::kMillisecond);

}  // namespace
