// The radio release download on a release of the largest size taken (16 MiB), signed by minisign
// with the build's key pair and served by the fake service from a process of its own (127.0.0.1).
//
// (a) The signature check inside the download, base::minisign::verify on the downloaded bytes,
//     against `minisign -V -H` on the same file: the median wall time of each over N runs.
//     Goal: ours at most 1.5 times minisign's.
// (b) The peak resident growth of one whole download_radio_release (lookup, file, check, bundle)
//     against the file's size: VmHWM over the resident size just before the call, the peak reset
//     first (/proc/self/clear_refs). The client's one-time set-up is done by a lookup beforehand.
//     Goal: at most 2.5 times the file.
//
// Run: build/bench/radio_download [runs]
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/minisign.h"
#include "dorn/update/radio_download.h"
#include "dorn/update/radio_key.h"
#include "proc_memory.h"
#include "sim/fake_service.h"
#include "sim/mcuboot_image.h"
#include "sim/radio_key.h"
#include "sim/radio_release.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using bench::reset_peak;
using bench::status_kib;

double median_ms(int runs, const std::function<void()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Runs a program with its output dropped and answers its exit status.
int run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fake service in a process of its own: the feed names the file at "/files/radio.nrvb"; "/warm"
// is a feed with no release. The pipe carries its port.
struct ServiceProcess {
  pid_t pid = -1;
  int port = 0;
  int done_fd = -1;

  ServiceProcess(const std::string& file, const std::string& signature) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      auto service = sim::FakeService::start();
      base::json::Json release{{"version", "1.3.0"},
                               {"notes", "Bench release."},
                               {"url", service->origin() + "/files/radio.nrvb"},
                               {"signature", signature}};
      service->on("GET", "/update/norvik/io-norvik-wireless-pellion/pellion2/0.0.0",
                  sim::HttpReply::json(release.dump()));
      service->on("GET", "/warm/io-norvik-wireless-pellion/pellion2/0.0.0", sim::HttpReply::status_only(204));
      service->on("GET", "/files/radio.nrvb", sim::HttpReply{.body = file});
      int p = service->port();
      if (write(up[1], &p, sizeof p) != sizeof p) _exit(1);
      char c;
      if (read(down[0], &c, 1) < 0) _exit(1);  // until the parent closes its end
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    if (read(up[0], &port, sizeof port) != sizeof port) std::abort();
    close(up[0]);
    done_fd = down[1];
  }
  ~ServiceProcess() {
    close(done_fd);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  const fs::path dir = fs::temp_directory_path() / fmt::format("radio-download-bench-{}", ::getpid());

  // Two images filling the file to the cap exactly: header, then each image's 32-byte header, body
  // and 40-byte hash trailer.
  const size_t bodies = dorn::update::kRadioBundleCap - dorn::update::kBundleHeaderSize - 2 * (32 + 40);
  std::string file;
  {
    auto left = sim::mcuboot_image({1, 3, 0}, 7, 0x11, uint32_t(bodies / 2));
    auto right = sim::mcuboot_image({1, 3, 0}, 7, 0x22, uint32_t(bodies - bodies / 2));
    auto bundle = sim::nrvb_bundle("radio-1.3.0", left, right);
    file.assign(bundle.begin(), bundle.end());
  }
  const std::string key = sim::radio_signing_key();
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  const auto signature = sim::minisign_signature(dir, bytes, key);
  if (!signature || file.size() != dorn::update::kRadioBundleCap) {
    fmt::print(stderr, "could not make the signed release\n");
    return 1;
  }
  const double file_mib = double(file.size()) / (1 << 20);

  ServiceProcess service(file, *signature);
  const std::string origin = fmt::format("http://127.0.0.1:{}", service.port);

  // (b) first, on a quiet heap.
  auto warm = dorn::update::fetch_radio_release(dorn::update::download_client(origin + "/warm", "bench"));
  if (!warm) {
    fmt::print(stderr, "warm-up failed: {}\n", dorn::update::full_text(warm.error()));
    return 1;
  }
  const auto client = dorn::update::download_client(origin + "/update/norvik", "bench");
  malloc_trim(0);
  reset_peak();
  const size_t before = status_kib("VmRSS:");
  auto release = dorn::update::download_radio_release(client);
  const size_t peak = status_kib("VmHWM:");
  if (!release) {
    fmt::print(stderr, "download failed: {}\n", release.error());
    return 1;
  }
  const size_t kept_images = release->bundle.left_image.size() + release->bundle.right_image.size();
  release = std::unexpected(std::string());
  const double growth_mib = double(peak - before) / 1024;

  // (a)
  const auto radio_key = dorn::update::radio_release_key();
  const double ours = median_ms(runs, [&] {
    if (!base::minisign::verify(radio_key, *signature, bytes)) std::abort();
  });
  std::string pub = key;
  pub.replace(pub.size() - 4, 4, ".pub");
  const std::string data = (dir / "signed.bin").string(), sig = (dir / "signed.sig").string();
  const double tool = median_ms(runs, [&] {
    if (run_quietly({"minisign", "-V", "-H", "-q", "-p", pub, "-m", data, "-x", sig}) != 0) std::abort();
  });
  fs::remove_all(dir);

  fmt::print("release file {:.1f} MiB, {} runs each\n", file_mib, runs);
  fmt::print("(a) signature check: ours {:.2f} ms median, minisign -V -H {:.2f} ms median: {:.2f}x (goal <= 1.5x)\n",
             ours, tool, ours / tool);
  fmt::print("(b) one whole download: peak growth {:.1f} MiB, {:.2f}x the file (goal <= 2.5x); the images kept "
             "{:.1f} MiB\n",
             growth_mib, growth_mib / file_mib, double(kept_images) / (1 << 20));
  return 0;
}
