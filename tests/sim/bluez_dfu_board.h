#pragma once
// The wireless keyboard's STM32 (`Stm32Dfu`) behind its board's firmware-update service, on BlueZ's
// stand-in.
//
// The service (2e8b0001) carries three characteristics: commands (2e8b0002, written with
// WriteValue), image data (2e8b0003, written through the socket AcquireWrite hands out, or with
// WriteValue when the board offers no socket) and status (2e8b0004, notified as PropertiesChanged
// of "Value" and read with ReadValue, which the board answers itself: image bytes written before a
// read are taken before it is answered).
//
// `quiet` tells a jumping clock when nothing of the board is on its way, so a wait in vain ends at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "sim/bluez_mock.h"
#include "sim/stm32_dfu.h"

namespace sim {

struct DfuBoardSpec {
  std::optional<std::string> adapter;  // one added before; none adds "hci0"
  std::string address = "E4:1A:2C:3D:4E:70";
  std::string name = "Pellion";
  bool paired = true;
  uint16_t data_mtu = 247;  // the ATT MTU the image-data socket is handed out with
  bool sockets = true;      // false: the image data comes with WriteValue
};
struct DfuBoardPaths {
  std::string adapter;
  std::string device;
  std::string service;
  std::string command;  // 0002
  std::string data;     // 0003
  std::string status;   // 0004
};
// A connected board showing the firmware-update service.
DfuBoardPaths add_dfu_board(BluezMock& bluez, DfuBoardSpec spec = {});

class DfuBoard {
 public:
  using Knobs = Stm32DfuKnobs;

  DfuBoard(BluezMock& bluez, DfuBoardPaths paths, base::Clock& clock, Knobs knobs = {});
  ~DfuBoard();
  DfuBoard(const DfuBoard&) = delete;
  DfuBoard& operator=(const DfuBoard&) = delete;

  // The STM32: its scripts and what the host did to it.
  Stm32Dfu& stm32() { return stm32_; }
  // The image bytes it received and the commands it was sent.
  [[nodiscard]] std::vector<uint8_t> image() const { return stm32_.image(); }
  [[nodiscard]] std::vector<std::vector<uint8_t>> commands() const { return stm32_.commands(); }
  // Notifications of the status characteristic that answer nothing (a late answer to an earlier command).
  void send_stale(std::vector<std::vector<uint8_t>> notifications);

  // True while the board has nothing to do and nothing it sent waits for the host.
  [[nodiscard]] bool quiet() const;

 private:
  void serve();
  void notify_loop();
  void take_data_socket();
  void drain_data();
  bool answer_read();  // false once the stand-in is gone
  void reply(std::vector<uint8_t> bytes);

  BluezMock& bluez_;
  DfuBoardPaths paths_;
  Stm32Dfu stm32_;
  std::unique_ptr<sdbus::IConnection> connection_;  // the board's own, for its thread
  std::unique_ptr<sdbus::IConnection> notifier_connection_;
  dorn::ble::Fd command_tap_, data_tap_, data_peer_, read_socket_;
  int stop_[2] = {-1, -1};
  bool tried_peer_ = false;
  std::atomic<int> peer_{-1};  // the image-data socket while the host holds it

  std::mutex mutex_;
  std::condition_variable notes_ready_;
  std::deque<std::vector<uint8_t>> notes_;
  bool stopping_ = false;

  std::atomic<bool> busy_{false};
  std::atomic<bool> outstanding_{false};  // a notification the host has not acted on yet
  std::thread thread_, notifier_;
};

}  // namespace sim
