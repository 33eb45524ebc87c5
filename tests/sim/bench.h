#pragma once
// Named device models on one test bed, plugged and unplugged by name: what a test drives while the
// whole program runs against the test bed (the e2e launcher's control socket speaks this protocol).
//
// Protocol, one line each way: "plug NAME", "unplug NAME", "key NAME ROW COL" (the key at that
// matrix position goes down and up) or "layer NAME N" (the keyboard reports layer N), answered "ok"
// or "error: <why>".
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hidraw_keyboard.h"
#include "sim/testbed.h"

namespace sim {

// The keyboard models by the names the launcher takes: "skelmir-qv", "fennic-qv", "quarrender",
// "pellion", "wireless-pellion".
std::optional<KeyboardSpec> keyboard_by_name(std::string_view name);

class Bench {
 public:
  explicit Bench(Testbed& tb) : tb_(tb) {}

  // Adds a keyboard model under `name`, plugged in.
  void add_keyboard(std::string name, KeyboardSpec spec);

  std::expected<void, std::string> plug(std::string_view name);
  std::expected<void, std::string> unplug(std::string_view name);
  // A keyboard model whose link is not on the test bed (a Bluetooth board): "key" and "layer" reach
  // it, plugging does not. The model stays the caller's and outlives the bench.
  void add_remote(std::string name, Keyboard& model);
  // Runs `act` on a plugged-in keyboard's model.
  std::expected<void, std::string> with_keyboard(std::string_view name, const std::function<void(Keyboard&)>& act);
  // One request line of the protocol and its answer line (without line feeds).
  std::string handle(std::string_view line);

 private:
  struct Slot {
    KeyboardSpec spec;
    uint8_t port = 0;
    std::unique_ptr<HidrawKeyboard> plugged;
  };
  void plug_in(Slot& slot);

  Testbed& tb_;
  std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::map<std::string, Keyboard*, std::less<>> remote_;
  // Unplugged keyboards stay until the end: a host may still hold their node open.
  std::vector<std::unique_ptr<HidrawKeyboard>> gone_;
  uint8_t next_devnum_ = 2;
};

}  // namespace sim
