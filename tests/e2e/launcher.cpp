// The program on a test bed of virtual devices, for the e2e tests (never part of the shipped program).
//
//   corvane-e2e [--keyboard MODEL [--bootloader halfkay|stm32]]... [--control SOCKET] [--vexa] [program arguments...]
//
// Each --keyboard plugs one keyboard model in before the program starts, named kb1, kb2, ... in order
// (models: skelmir-qv, fennic-qv, quarrender, pellion, wireless-pellion). --control opens a Unix
// socket on which a test plugs and unplugs them while the window runs, one line per request:
// "unplug kb1" / "plug kb1", answered "ok" or "error: <why>" (sim/bench.h has the whole protocol).
// --vexa points every Vexa origin (production, staging, static assets, start-up data) at a local
// service that holds each keyboard's layout under its handshake ids; its address is printed as
// "corvane-e2e: vexa at ORIGIN". Every other argument is the program's. The radio firmware feed is
// always a local one, without a release unless --radio-release VERSION names one (its notes empty),
// which a keyboard's radio report is then offered.
//
// --bluetooth adds a Wireless Pellion on BlueZ's stand-in (a private system bus with the bluez5
// mock, started before the program and ended with the launcher's process tree), named bt1, bt2, ...
// Once the program has connected to it, "attach bt1" makes its keyboard talk (its write socket
// taken); "key bt1 ..." and "layer bt1 N" then reach it as they reach a keyboard on the cable.
//
// --bootloader halfkay|stm32 after a --keyboard is what that keyboard's reset button brings up:
// "reset kb1" takes kb1 off the bus and plugs that bootloader model in at its port (HalfKay, or the
// STM32's DFU bootloader).
// The flash and the bootloader models share a clock on which sleeping takes no time, so an erase
// or a settling pause does not hold a test up.
//
// --battery-ticks stops the battery recorder's clock (it starts at the real time): "tick battery"
// moves it on by one second once the recorder waits on it, which is one sample slot.
//
// The test bed only works under umockdev's preload; the launcher puts itself under it when started
// without. The preload stays out of the web engine's helper processes: they would see the test bed's
// /sys and /dev instead of the machine's, and they have no business with devices.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/battery/battery.h"
#include "app/flash/flash.h"
#include "app/flash/radio.h"
#include "app/shell/run.h"
#include "app/vexa/vexa_service.h"
#include "base/json.h"
#include "sim/bench.h"
#include "sim/bluez_keyboard.h"
#include "sim/dfuse_bootloader.h"
#include "sim/fake_service.h"
#include "sim/halfkay_bootloader.h"
#include "sim/vexa_site.h"
#include "sim/virtual_clock.h"

namespace {

constexpr std::string_view kPreload = "libumockdev-preload.so.0";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "corvane-e2e: %s\n", message.c_str());
  std::exit(2);
}

// Starts this program again under the preload (after whatever is preloaded already, such as a
// sanitizer's runtime, which has to come first). Once it is loaded, the variable goes: the library
// stays in this process, and the web engine's helper processes start without it.
void ensure_preload(char** argv) {
  const char* current = std::getenv("LD_PRELOAD");
  if (current && std::string_view(current).find(kPreload) != std::string_view::npos) {
    ::unsetenv("LD_PRELOAD");
    return;
  }
  std::string value = current && *current ? std::string(current) + ":" + std::string(kPreload) : std::string(kPreload);
  ::setenv("LD_PRELOAD", value.c_str(), 1);
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) fail("cannot find the launcher's own file");
  ::execv(self, argv);
  fail(std::string("cannot start again under the umockdev preload: ") + std::strerror(errno));
}

// The launcher's Bluetooth boards by name and the battery recorder's clock; the bench serves the
// rest of the protocol.
struct Boards {
  sim::BluezMock* bluez = nullptr;
  std::map<std::string, sim::BluezKeyboard*, std::less<>> keyboards;
  base::ManualClock* battery_clock = nullptr;
  std::mutex mutex;

  std::optional<std::string> handle(std::string_view line) {
    if (line == "tick battery") return tick_battery();
    if (!line.starts_with("attach ")) return std::nullopt;
    std::lock_guard lock(mutex);
    auto it = keyboards.find(line.substr(7));
    if (it == keyboards.end()) return "error: no board " + std::string(line.substr(7));
    try {
      it->second->attach();
    } catch (const std::exception& e) {
      // The program holds no write socket yet.
      return std::string("error: ") + e.what();
    }
    return "ok";
  }

  std::string tick_battery() {
    if (!battery_clock) return "error: the battery clock runs by itself (no --battery-ticks)";
    // The recorder waits for its next slot, or for the reading of this one.
    if (!battery_clock->wait_for_sleepers(1, std::chrono::seconds(10))) return "error: the recorder does not wait";
    battery_clock->advance(std::chrono::seconds(1));
    return "ok";
  }
};

// The bootloader a keyboard of the bench restarts into, sharing `clock` with the flash.
sim::BootloaderFactory bootloader_of(std::string_view name, sim::Testbed& tb, base::Clock& clock) {
  if (name == "halfkay")
    return [&tb, &clock](sim::UsbSpec place) -> std::shared_ptr<void> {
      return std::make_shared<sim::HalfkayRig>(tb, sim::halfkay_usb(place.devnum, place.ports), clock);
    };
  if (name == "stm32")
    return [&tb, &clock](sim::UsbSpec place) -> std::shared_ptr<void> {
      return std::make_shared<sim::DfuseRig>(tb, sim::dfuse_usb(sim::kStm32Dfu, place.devnum, place.ports), clock);
    };
  fail("unknown bootloader model " + std::string(name) + " (halfkay or stm32)");
}

// Serves the control protocol, one client at a time, until the process ends.
void serve_control(const std::string& path, sim::Bench& bench, Boards& boards) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) fail("cannot open the control socket " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
    fail("cannot listen on " + path + ": " + std::strerror(errno));
  std::thread([fd, &bench, &boards] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::string pending;
      char buf[256];
      for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          const std::string_view line = std::string_view(pending).substr(0, end);
          // The bench hears only what the boards do not take.
          const std::optional<std::string> board = boards.handle(line);
          const std::string reply = (board ? *board : bench.handle(line)) + "\n";
          if (::write(client, reply.data(), reply.size()) < 0) break;
        }
      }
      ::close(client);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  ensure_preload(argv);

  std::vector<sim::KeyboardSpec> keyboards;
  std::map<size_t, std::string> bootloaders;  // by keyboard, counted from 0
  std::string control;
  std::string radio_release;
  size_t bluetooth = 0;
  bool vexa = false;
  bool battery_ticks = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--keyboard" || arg == "--control" || arg == "--radio-release" || arg == "--bootloader") &&
        i + 1 >= argc)
      fail(std::string(arg) + " needs a value");
    if (arg == "--keyboard") {
      auto spec = sim::keyboard_by_name(argv[++i]);
      if (!spec) fail(std::string("unknown keyboard model ") + argv[i]);
      keyboards.push_back(*spec);
    } else if (arg == "--bootloader") {
      if (keyboards.empty()) fail("--bootloader belongs to a --keyboard before it");
      bootloaders[keyboards.size() - 1] = argv[++i];
    } else if (arg == "--battery-ticks") {
      battery_ticks = true;
    } else if (arg == "--radio-release") {
      radio_release = argv[++i];
    } else if (arg == "--control") {
      control = argv[++i];
    } else if (arg == "--bluetooth") {
      ++bluetooth;
    } else if (arg == "--vexa") {
      vexa = true;
    }
  }

  // Both live until the process ends; the program leaves through exit() from its event loop.
  auto* testbed = new sim::Testbed;
  auto* bench = new sim::Bench(*testbed);
  for (size_t i = 0; i < keyboards.size(); ++i) bench->add_keyboard("kb" + std::to_string(i + 1), keyboards[i]);
  auto* boards = new Boards;
  // The flash's waits and the bootloaders' busy times; a transfer still waits for its answer.
  auto* flash_clock = new sim::VirtualClock;
  for (const auto& [index, model] : bootloaders)
    bench->set_bootloader("kb" + std::to_string(index + 1), bootloader_of(model, *testbed, *flash_clock));
  if (battery_ticks) {
    boards->battery_clock = new base::ManualClock;
    boards->battery_clock->set_wall(std::chrono::system_clock::now());
  }
  if (bluetooth > 0) {
    // Sets the system bus address the program's Bluetooth side opens.
    boards->bluez = new sim::BluezMock;
    std::optional<std::string> adapter;
    for (size_t i = 0; i < bluetooth; ++i) {
      const std::string name = "bt" + std::to_string(i + 1);
      char address[18];
      std::snprintf(address, sizeof address, "E4:1A:2C:3D:4E:%02X", static_cast<unsigned>(0x5F + i));
      auto board = sim::add_live_board(*boards->bluez, {.adapter = adapter, .address = address, .name = "Pellion " + name});
      adapter = board.adapter;
      auto* kb = new sim::BluezKeyboard(*boards->bluez, board.to_keyboard, board.to_host, sim::wireless_pellion());
      boards->keyboards[name] = kb;
      bench->add_remote(name, kb->keyboard());
    }
  }
  if (!control.empty()) serve_control(control, *bench, *boards);

  // The radio feed is a local one: without a release a keyboard's radio report asks nobody.
  auto* feed = sim::FakeService::start().release();
  feed->on("GET", "/update/norvik/io-norvik-wireless-pellion/pellion2/0.0.0",
           radio_release.empty()
               ? sim::HttpReply::status_only(204)
               : sim::HttpReply::json(base::json::Json{{"version", radio_release},
                                                       {"notes", nullptr},
                                                       {"url", feed->origin() + "/radio.nrvb"},
                                                       {"signature", "c2ln"}}
                                          .dump()));
  const std::string feed_base = feed->origin() + "/update/norvik";
  base::Clock* battery_clock = boards->battery_clock;
  const bool own_flash_clock = !bootloaders.empty();
  auto local_feed = [feed_base, battery_clock, own_flash_clock, flash_clock](const framework::App& app) {
    app.emplace<corvane::RadioState>();
    app.state<corvane::RadioState>().feed = feed_base;
    if (own_flash_clock) {
      app.emplace<corvane::FlashRun>();
      app.state<corvane::FlashRun>().clock = flash_clock;
    }
    if (battery_clock) {
      app.emplace<corvane::Recorder>();
      app.state<corvane::Recorder>().clock = battery_clock;
    }
  };
  if (!vexa) corvane::run(local_feed);

  // Lives until the process ends, like the bench.
  auto* service = sim::FakeService::start().release();
  std::vector<sim::SiteLayout> layouts;
  for (const auto& k : keyboards) layouts.push_back({k.layout_id, k.revision_id, k.name + " test layout"});
  sim::serve_vexa_site(*service, std::move(layouts));
  const std::string origin = service->origin();
  std::fprintf(stderr, "corvane-e2e: vexa at %s\n", origin.c_str());
  corvane::run([origin, local_feed](const framework::App& app) {
    local_feed(app);
    app.emplace<corvane::VexaService>(cvn::cloud::Origins{.production = origin,
                                                         .staging = origin,
                                                         .assets = origin,
                                                         .startup_data = origin + std::string(sim::kStartupDataPath)});
  });
}
