#pragma once
// The keyboard model behind BlueZ's stand-in: what the host writes through the socket AcquireWrite
// handed out reaches the keyboard, and each of the keyboard's reports goes out as a notification
// (PropertiesChanged of "Value") of the keyboard-to-host characteristic.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/bluez_mock.h"
#include "sim/keyboard.h"

namespace sim {

// A Wireless Pellion as BlueZ shows it: the device (with the board service in its UUIDs) and the
// live-connection service with its two characteristics.
struct LiveBoardSpec {
  std::optional<std::string> adapter;  // one added before; none adds "hci0"
  std::string address = "E4:1A:2C:3D:4E:5F";
  std::string name = "Pellion L";
  bool connected = true;     // "Connected" and "ServicesResolved"
  bool paired = true;
  bool live_service = true;  // false: firmware without the live service
  CharacteristicSpec to_keyboard{};
  CharacteristicSpec to_host{};
};
struct LiveBoard {
  std::string adapter;
  std::string device;
  std::string service;      // empty without the live service
  std::string to_keyboard;  // 0302, written
  std::string to_host;      // 0303, notified
};
LiveBoard add_live_board(BluezMock& bluez, LiveBoardSpec spec = {});

class BluezKeyboard {
 public:
  BluezKeyboard(BluezMock& bluez, std::string to_keyboard, std::string to_host, KeyboardSpec spec);
  ~BluezKeyboard();
  Keyboard& keyboard() { return keyboard_; }
  // Once the host holds its write socket: takes the other end, starts serving and announces the layout.
  void attach();
  // The board goes away: the host's write socket ends.
  void drop();

 private:
  void read_host();
  void send_reports();

  BluezMock& bluez_;
  std::string to_keyboard_, to_host_;
  Keyboard keyboard_;
  dorn::ble::Fd peer_;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
  std::thread reader_, sender_;
};

}  // namespace sim
