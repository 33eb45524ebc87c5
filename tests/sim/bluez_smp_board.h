#pragma once
// An SMP board behind BlueZ's stand-in: the published SMP service and characteristic on a bonded
// device. What the host writes (through the socket AcquireWrite handed out, or with WriteValue) is
// put back together by the SMP header's length and handed to an `SmpBoard`; each chunk of its
// answer goes back in notifications of at most the link's payload, through the AcquireNotify socket
// when the host took one, else as PropertiesChanged of "Value".
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/bluez_mock.h"
#include "sim/smp_board.h"

namespace sim {

struct SmpBoardSpec {
  std::optional<std::string> adapter;  // one added before; none adds "hci0"
  std::string address = "E4:1A:2C:3D:4E:60";
  std::string name = "Pellion L";
  CharacteristicSpec smp{};            // its uuid is set to the SMP characteristic's
  bool right_route = false;            // also the maker's relay service to the right half
};
struct SmpBoardPaths {
  std::string adapter;
  std::string device;
  std::string service;
  std::string characteristic;
  std::string right_service;  // with `right_route`
  std::string right_characteristic;
};
// A connected, paired board showing the SMP service (and the route to its right half, with the same
// characteristic knobs).
SmpBoardPaths add_smp_board(BluezMock& bluez, SmpBoardSpec spec = {});

class BluezSmpRelay {
 public:
  // `payload`: the largest notification (the link's ATT MTU less 3).
  BluezSmpRelay(BluezMock& bluez, std::string characteristic, SmpBoard& board, size_t payload);
  ~BluezSmpRelay();
  BluezSmpRelay(const BluezSmpRelay&) = delete;
  BluezSmpRelay& operator=(const BluezSmpRelay&) = delete;

  // Once the host opened its link: takes the other ends of the sockets it acquired (`sockets`) and
  // starts relaying.
  void attach(bool sockets = true);

 private:
  void relay();

  BluezMock& bluez_;
  std::string characteristic_;
  SmpBoard& board_;
  size_t payload_;
  void answer(const std::vector<uint8_t>& frame);

  dorn::ble::Fd tap_, write_peer_, notify_peer_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace sim
