#pragma once
// Named device models on one test bed, plugged and unplugged by name: what a test drives while the
// whole program runs against the test bed (the e2e launcher's control socket speaks this protocol).
//
// Protocol, one line each way: "plug NAME", "unplug NAME", "key NAME ROW COL" (the key at that
// matrix position goes down and up), "layer NAME N" (the keyboard reports layer N) or "reset NAME"
// (the keyboard restarts into its bootloader), answered "ok" or "error: <why>". "key-time" answers
// "ok NS": the wall clock (CLOCK_REALTIME, ns since the epoch) just before the last "key" request
// queued its press report, what a benchmark times a key press from.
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

// A bootloader model plugged in at `place` (the bus address and port the keyboard had); it stays
// on the test bed while the returned object lives.
using BootloaderFactory = std::function<std::shared_ptr<void>(UsbSpec place)>;

class Bench {
 public:
  explicit Bench(Testbed& tb) : tb_(tb) {}

  // What the keyboard `name`'s reset button brings up; without one its "reset" is refused.
  void set_bootloader(std::string_view name, BootloaderFactory make);

  // Adds a keyboard model under `name`, plugged in.
  void add_keyboard(std::string name, KeyboardSpec spec);

  std::expected<void, std::string> plug(std::string_view name);
  std::expected<void, std::string> unplug(std::string_view name);
  // The keyboard leaves the bus and the bootloader comes up at its port, as after its reset button.
  // Plug the keyboard back only once the bootloader has left that port: umockdev aborts on a second
  // device of the same name.
  std::expected<void, std::string> reset(std::string_view name);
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
    BootloaderFactory bootloader;
    std::unique_ptr<HidrawKeyboard> plugged;
  };
  void plug_in(Slot& slot);
  std::expected<void, std::string> unplug_locked(std::string_view name);

  Testbed& tb_;
  std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::map<std::string, Keyboard*, std::less<>> remote_;
  // Unplugged keyboards stay until the end: a host may still hold their node open.
  std::vector<std::unique_ptr<HidrawKeyboard>> gone_;
  // Bootloaders stay too: one that restarted has left the bus by itself.
  std::vector<std::shared_ptr<void>> bootloaders_;
  uint8_t next_devnum_ = 2;
  std::optional<int64_t> last_key_ns_;
};

}  // namespace sim
