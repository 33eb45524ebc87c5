#pragma once
// A Wireless Pellion on the cable in its updater: the Emberlok bridge on the bus. When the bridge
// restarts itself it leaves the bus, and the keyboard comes back running its application on a new
// address, as a hidraw keyboard.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/emberlok_bridge.h"
#include "sim/hidraw_keyboard.h"
#include "sim/testbed.h"
#include "sim/usbfs_node.h"

namespace sim {

class CableBench {
 public:
  explicit CableBench(Testbed& tb, UsbSpec bridge_usb = EmberlokBridge::spec());
  ~CableBench();
  CableBench(const CableBench&) = delete;
  CableBench& operator=(const CableBench&) = delete;

  EmberlokBridge& bridge() { return model_; }
  // Waits (real time, bounded) for the keyboard to be back after the bridge's restart; null when
  // it is not.
  HidrawKeyboard* wait_keyboard(std::chrono::milliseconds real_timeout);

 private:
  void restart();  // on its own thread: off the bus, then the keyboard

  Testbed& tb_;
  EmberlokBridge model_;
  std::unique_ptr<UsbfsNode> node_;
  std::thread restarting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<HidrawKeyboard> keyboard_;
};

}  // namespace sim
