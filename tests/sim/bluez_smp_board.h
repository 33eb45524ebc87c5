#pragma once
// An SMP board behind BlueZ's stand-in: the published SMP service and characteristic on a bonded
// device. What the host writes (through the socket AcquireWrite handed out, or with WriteValue) is
// put back together by the SMP header's length and handed to an `SmpBoard`; each chunk of its
// answer goes back in notifications of at most the link's payload, through the AcquireNotify socket
// when the host took one, else as PropertiesChanged of "Value".
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/bluez_battery.h"
#include "sim/bluez_mock.h"
#include "sim/smp_board.h"

namespace sim {

struct SmpBoardSpec {
  std::optional<std::string> adapter;  // one added before; none adds "hci0"
  std::string address = "E4:1A:2C:3D:4E:60";
  std::string name = "Pellion L";
  CharacteristicSpec smp{};            // its uuid is set to the SMP characteristic's
  bool right_route = false;            // also the maker's relay service to the right half
  std::optional<BatteryLevels> batteries;  // the board's Battery Services
};
struct SmpBoardPaths {
  std::string adapter;
  std::string device;
  std::string service;
  std::string characteristic;
  std::string right_service;  // with `right_route`
  std::string right_characteristic;
  BatteryLevelPaths batteries;
};
// A connected, paired board showing the SMP service (and the route to its right half, with the same
// characteristic knobs).
SmpBoardPaths add_smp_board(BluezMock& bluez, SmpBoardSpec spec = {});

class BluezSmpRelay {
 public:
  // `payload`: the largest notification (the link's ATT MTU less 3). `side`: the half the
  // characteristic leads to (the board itself, or `board.right()` on the relay route).
  BluezSmpRelay(BluezMock& bluez, std::string characteristic, SmpSide& side, size_t payload);
  ~BluezSmpRelay();
  BluezSmpRelay(const BluezSmpRelay&) = delete;
  BluezSmpRelay& operator=(const BluezSmpRelay&) = delete;

  // Once the host opened its link: takes the other ends of the sockets it acquired (`sockets`) and
  // starts relaying.
  void attach(bool sockets = true);
  // Before the host opens anything: serves every link the host opens from now on, each with the
  // sockets its AcquireWrite and AcquireNotify handed out. When the board drops the link (a half
  // restarting), the host's sockets close.
  void serve();

 private:
  // One link the host opened: its write socket and the notify socket acquired with it.
  struct Writer {
    dorn::ble::Fd fd;
    dorn::ble::Fd notify;
    std::vector<uint8_t> in;  // a frame put together from its writes
  };
  void start();
  void relay();
  void take_acquired();
  // Whole frames by the header's length; the rest waits for the next write.
  // `notify`: the socket the answers go to; none: PropertiesChanged.
  void gather(std::vector<uint8_t>& in, int notify);
  void answer(const std::vector<uint8_t>& frame, int notify);
  void drop_links();

  BluezMock& bluez_;
  std::string characteristic_;
  SmpSide& side_;
  size_t payload_;

  dorn::ble::Fd tap_, acquires_;
  dorn::ble::Fd notify_peer_;  // acquired, waiting for its link's write socket
  bool dropped_ = false;
  std::vector<Writer> writers_;
  std::vector<uint8_t> tapped_;  // WriteValue bytes put together
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// A Wireless Pellion on BlueZ's stand-in for the update over Bluetooth: one board model holding
// both halves (`board`, `board.right()`), the SMP route to the left half and the relay route to the
// right half (each link the host opens is served), and the board's Battery Services.
struct BluezUpdateBoardSpec {
  std::optional<std::string> adapter;
  std::string address = "E4:1A:2C:3D:4E:61";
  std::string name = "Pellion";
  uint16_t mtu = 247;  // the ATT MTU both routes' sockets report
  BatteryLevels batteries{.keyboard = std::nullopt, .left = 90, .right = 90};
};
class BluezUpdateBoard {
 public:
  explicit BluezUpdateBoard(BluezMock& bluez, BluezUpdateBoardSpec spec = {});

  SmpBoard board{"left", true};
  SmpBoardPaths paths;

 private:
  std::unique_ptr<BluezSmpRelay> left_, right_;
};

}  // namespace sim
