/*
 * Builds a simulated bench of USB keyboards and answers one-line text requests about them. Each
 * named slot holds a spec, a fixed port and, while plugged, a HidrawKeyboard; remote models can be
 * registered under their own names. Every public method takes mutex_, and the helpers plug_in and
 * unplug_locked expect the caller to hold it already. handle parses a request and routes it to
 * plug, unplug, reset or with_keyboard, returning "ok" or "error: " plus the reason.
 */
#include "sim/bench.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace sim {

std::optional<KeyboardSpec> keyboard_by_name(std::string_view name) {
  if (name == "skelmir-qv") return skelmir_qv();
  if (name == "fennic-qv") return fennic_qv();
  if (name == "quarrender") return quarrender();
  if (name == "pellion") return pellion();
  if (name == "wireless-pellion") return wireless_pellion();
  return std::nullopt;
}

// Caller must hold mutex_. Every call draws a fresh devnum, so a replug shows up under a new
// address on the same port.
void Bench::plug_in(Slot& slot) {
  // Each arrival gets a new bus address, as the host gives one at every enumeration.
  UsbSpec usb;
  usb.devnum = next_devnum_++;
  usb.ports = {slot.port};
  slot.plugged = std::make_unique<HidrawKeyboard>(tb_, slot.spec, usb);
}

void Bench::add_keyboard(std::string name, KeyboardSpec spec) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[std::move(name)];
  slot.spec = std::move(spec);
  // The port is the slot count after insertion, so the first keyboard added gets port 1 and the
  // second gets port 2.
  slot.port = static_cast<uint8_t>(slots_.size());
  plug_in(slot);
}

std::expected<void, std::string> Bench::plug(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(name);
  if (it == slots_.end()) return std::unexpected("no device " + std::string(name));
  if (it->second.plugged) return std::unexpected(std::string(name) + " is plugged in already");
  plug_in(it->second);
  return {};
}

void Bench::add_remote(std::string name, Keyboard& model) {
  std::lock_guard lock(mutex_);
  remote_[std::move(name)] = &model;
}

std::expected<void, std::string> Bench::with_keyboard(std::string_view name,
                                                     const std::function<void(Keyboard&)>& act) {
  std::lock_guard lock(mutex_);
  // Remote names are looked up before slots, so a remote shadows a slot of the same name. act runs
  // with mutex_ held.
  if (auto remote = remote_.find(name); remote != remote_.end()) {
    act(*remote->second);
    return {};
  }
  auto it = slots_.find(name);
  if (it == slots_.end()) return std::unexpected("no device " + std::string(name));
  if (!it->second.plugged) return std::unexpected(std::string(name) + " is not plugged in");
  act(it->second.plugged->keyboard());
  return {};
}

std::expected<void, std::string> Bench::unplug(std::string_view name) {
  std::lock_guard lock(mutex_);
  return unplug_locked(name);
}

// Caller must hold mutex_. The unplugged keyboard is moved into gone_ instead of being destroyed
// here. Its slot is left empty, so plug can bring it back.
std::expected<void, std::string> Bench::unplug_locked(std::string_view name) {
  auto it = slots_.find(name);
  if (it == slots_.end()) return std::unexpected("no device " + std::string(name));
  if (!it->second.plugged) return std::unexpected(std::string(name) + " is not plugged in");
  it->second.plugged->unplug();
  gone_.push_back(std::move(it->second.plugged));
  return {};
}

void Bench::set_bootloader(std::string_view name, BootloaderFactory make) {
  std::lock_guard lock(mutex_);
  // An unknown name is ignored without an error.
  if (auto it = slots_.find(name); it != slots_.end()) it->second.bootloader = std::move(make);
}

std::expected<void, std::string> Bench::reset(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(name);
  if (it == slots_.end()) return std::unexpected("no device " + std::string(name));
  if (!it->second.bootloader) return std::unexpected(std::string(name) + " has no bootloader");
  // The keyboard leaves first. The bootloader then appears on the same port under a new devnum,
  // and the slot stays unplugged.
  if (auto gone = unplug_locked(name); !gone) return gone;
  UsbSpec place;
  place.devnum = next_devnum_++;
  place.ports = {it->second.port};
  bootloaders_.push_back(it->second.bootloader(std::move(place)));
  return {};
}

std::string Bench::handle(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const auto space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  const std::string_view name = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  std::expected<void, std::string> done;
  if (verb == "plug" && !name.empty())
    done = plug(name);
  else if (verb == "unplug" && !name.empty())
    done = unplug(name);
  else if (verb == "reset" && !name.empty())
    done = reset(name);
  else if (verb == "key" || verb == "layer") {
    // NAME then one or two small numbers.
    std::vector<int> numbers;
    std::string device;
    size_t at = 0;
    // The first word is the device. Each later word counts only as 1 to 3 digits, otherwise it
    // becomes -1, which fails the range check below. An empty word from a double space also
    // becomes -1.
    while (at < name.size()) {
      size_t end = name.find(' ', at);
      if (end == std::string_view::npos) end = name.size();
      std::string word(name.substr(at, end - at));
      if (device.empty()) device = word;
      else if (!word.empty() && word.size() <= 3 && word.find_first_not_of("0123456789") == std::string::npos)
        numbers.push_back(std::stoi(word));
      else numbers.push_back(-1);
      at = end + 1;
    }
    // "key left 2 3" passes with numbers {2,3}. "key left 999" fails because 999 is not below 256.
    const bool ok = !device.empty() && numbers.size() == (verb == "key" ? 2u : 1u) &&
                    std::ranges::all_of(numbers, [](int n) { return n >= 0 && n < 256; });
    if (!ok)
      done = std::unexpected("unknown request: " + std::string(line));
    else if (verb == "key")
      done = with_keyboard(device, [&](Keyboard& kb) {
        // Stored before the press, under the lock that with_keyboard holds.
        last_key_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        kb.press(static_cast<uint8_t>(numbers[0]), static_cast<uint8_t>(numbers[1]));
        kb.release(static_cast<uint8_t>(numbers[0]), static_cast<uint8_t>(numbers[1]));
      });
    else
      done = with_keyboard(device, [&](Keyboard& kb) { kb.layer(static_cast<uint8_t>(numbers[0])); });
  } else if (verb == "key-time" && name.empty()) {
    // key-time takes the lock itself because it bypasses with_keyboard. With arguments it falls
    // through to unknown request.
    std::lock_guard lock(mutex_);
    if (!last_key_ns_) return "error: no key pressed yet";
    return "ok " + std::to_string(*last_key_ns_);
  } else
    done = std::unexpected("unknown request: " + std::string(line));
  return done ? "ok" : "error: " + done.error();
}

}  // namespace sim
