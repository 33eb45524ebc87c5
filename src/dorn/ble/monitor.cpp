/*
 * Runs the scan loop on a detached thread "dorn-ble". Each pass scans once, turns a successful
 * scan into events through MonitorState, and then waits on the backend before scanning again. The
 * loop ends only when the events receiver is dropped.
 */
#include "dorn/ble/monitor.h"

#include <chrono>

#include "base/guard.h"
#include "base/log.h"
#include "base/worker.h"
#include "dorn/ble/bluez.h"

namespace dorn::ble {
namespace {

constexpr std::string_view kLog = "dorn_ble::monitor";
constexpr auto kPassWait = std::chrono::seconds(3);

}  // namespace

void run_monitor(std::unique_ptr<BleBackend> backend, base::Sender<MonitorEvent> events) {
  MonitorState state;
  for (;;) {
    auto scanned = backend->scan();
    if (!scanned) {
      if (state.failed()) base::warn(kLog, "BLE scan failed: {}", scanned.error().text());
    } else {
      // An event is sent only after the whole scan is compared, so a failed send stops the loop
      // before later events in the same pass.
      for (auto& event : state.pass(*scanned))
        if (!events.send(std::move(event))) return;  // the consumer is gone
    }
    backend->watch(kPassWait);
  }
}

base::Receiver<MonitorEvent> start_monitor(std::unique_ptr<BleBackend> backend) {
  auto [tx, rx] = base::channel<MonitorEvent>();
  if (!backend) {
    base::debug(kLog, "no BLE backend on this platform");
    return std::move(rx);
  }
  auto thread = base::Worker::spawn("dorn-ble", [backend = std::move(backend), tx = std::move(tx)](base::StopToken) mutable {
    base::guarded(kLog, "thread dorn-ble", [&] { run_monitor(std::move(backend), std::move(tx)); });
  });
  if (!thread) {
    base::warn(kLog, "could not start the BLE monitor: {}", thread.error().text());
    return std::move(rx);
  }
  // Detached so that the thread's lifetime is bound to the event queue rather than to a handle.
  thread->detach();
  return std::move(rx);
}

base::Receiver<MonitorEvent> start_monitor() { return start_monitor(BluezBackend::open()); }

}  // namespace dorn::ble
