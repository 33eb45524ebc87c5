#pragma once
// The wireless keyboard's STM32 behind its board's firmware-update service, on BlueZ's stand-in.
//
// The service (2e8b0001) carries three characteristics: commands (2e8b0002, written with
// WriteValue), image data (2e8b0003, written through the socket AcquireWrite hands out, or with
// WriteValue when the board offers no socket) and status (2e8b0004, notified as PropertiesChanged
// of "Value" and read with ReadValue, which the board answers itself). The board keeps the STM32's
// state: its application or its bootloader, an announced image, the bytes received and their
// CRC-32, computed with the board's own table.
//
// Commands: STATUS (0x03) and REBOOT (0x04) of one byte, START (0x01, size and CRC-32 as u32 little
// endian). Each is answered by one notification of status byte, fault byte and the bytes received
// so far (u32 little endian). Status: 0 idle, 1 ready, 2 done, 3 error, 4 not in the bootloader;
// fault: 0 none, 1 erase, 2 write, 3 locked, 4 bad length, 5 verify, 6 could not enter the bootloader.
//
// Time is the test's clock: the erase, the link's rate and a bootloader that arrives late are read
// from it and slept on it, never in real time. `quiet` tells a jumping clock when nothing of the
// board is on its way, so a wait in vain ends at once.
#include <atomic>
#include <chrono>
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

// The board's CRC-32 (IEEE 802.3), from its own table.
uint32_t board_crc32(const std::vector<uint8_t>& bytes);

struct DfuBoardKnobs {
  bool in_bootloader = true;  // the STM32 runs its bootloader from the start
  // From the application: none never reaches the bootloader; zero is there when REBOOT answers;
  // more arrives that long after the first STATUS (REBOOT answers "could not enter").
  std::optional<std::chrono::nanoseconds> arrival = std::chrono::nanoseconds::zero();
  bool locked = false;       // every answer carries the fault "locked"
  bool bad_length = false;   // START is refused with "bad length"
  bool verify = false;       // the check fails whatever the CRC
  bool start_done = false;   // START answered "done"
  bool silent_check = false;  // nothing after the last image byte; reads stay "ready"
  std::chrono::nanoseconds erase_time{0};
  uint64_t link_rate = 0;  // image bytes per second over the air; 0 takes no time
};

class DfuBoard {
 public:
  using Knobs = DfuBoardKnobs;

  DfuBoard(BluezMock& bluez, DfuBoardPaths paths, base::Clock& clock, Knobs knobs = {});
  ~DfuBoard();
  DfuBoard(const DfuBoard&) = delete;
  DfuBoard& operator=(const DfuBoard&) = delete;

  // Answers in place of the board's own, one per command (or per read) in turn.
  void script_commands(std::vector<std::vector<uint8_t>> replies);
  void script_reads(std::vector<std::vector<uint8_t>> values);
  // Notifications of the status characteristic that answer nothing (a late answer to an earlier command).
  void send_stale(std::vector<std::vector<uint8_t>> notifications);

  // True while the board has nothing to do and nothing it sent waits for the host.
  [[nodiscard]] bool quiet() const;

  // What the host did: each command's bytes, the image bytes received, the image writes, the reads
  // (and those while an image was still coming in).
  [[nodiscard]] std::vector<std::vector<uint8_t>> commands() const;
  [[nodiscard]] std::vector<uint8_t> image() const;
  [[nodiscard]] std::optional<uint32_t> announced_crc() const;
  [[nodiscard]] size_t image_writes() const;
  [[nodiscard]] size_t reads() const;
  [[nodiscard]] size_t reads_while_streaming() const;
  [[nodiscard]] bool in_bootloader() const;

 private:
  void serve();
  void notify_loop();
  void take_data_socket();
  void drain_data();
  void on_command(const std::vector<uint8_t>& bytes);
  void on_data(const std::vector<uint8_t>& bytes);
  bool answer_read();  // false once the stand-in is gone
  void reply(std::vector<uint8_t> bytes);
  [[nodiscard]] std::vector<uint8_t> status_value(uint8_t status, uint8_t fault) const;

  BluezMock& bluez_;
  DfuBoardPaths paths_;
  base::Clock& clock_;
  Knobs knobs_;
  std::unique_ptr<sdbus::IConnection> connection_;  // the board's own, for its thread
  std::unique_ptr<sdbus::IConnection> notifier_connection_;
  dorn::ble::Fd command_tap_, data_tap_, data_peer_, read_socket_;
  int stop_[2] = {-1, -1};
  bool tried_peer_ = false;
  std::atomic<int> peer_{-1};  // the image-data socket while the host holds it

  mutable std::mutex mutex_;
  std::condition_variable notes_ready_;
  std::deque<std::vector<uint8_t>> notes_;
  bool stopping_ = false;
  std::deque<std::vector<uint8_t>> command_script_, read_script_;
  std::vector<std::vector<uint8_t>> commands_;
  bool bootloader_ = true;
  std::optional<base::SteadyTime> first_status_;
  uint8_t status_ = 0, fault_ = 0;
  std::optional<uint32_t> length_, crc_;
  std::vector<uint8_t> image_;
  size_t image_writes_ = 0, reads_ = 0, reads_streaming_ = 0;

  std::atomic<bool> busy_{false};
  std::atomic<bool> outstanding_{false};  // a notification the host has not answered yet
  std::thread thread_, notifier_;
};

}  // namespace sim
