#include "sim/bluez_smp_board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "dorn/ble/uuids.h"

namespace sim {

SmpBoardPaths add_smp_board(BluezMock& bluez, SmpBoardSpec spec) {
  namespace ble = dorn::ble;
  SmpBoardPaths b;
  b.adapter = spec.adapter ? *spec.adapter : bluez.add_adapter();
  b.device = bluez.add_device(
      b.adapter, spec.address,
      device_props(spec.address, spec.name,
                   {{"UUIDs", sdbus::Variant(std::vector<std::string>{ble::uuid_text(ble::kBoardService),
                                                                      ble::uuid_text(ble::kMcumgrService)})},
                    {"Connected", sdbus::Variant(true)},
                    {"ServicesResolved", sdbus::Variant(true)},
                    {"Paired", sdbus::Variant(true)}}));
  b.service = bluez.add_service(b.device, 0x20, ble::kMcumgrService);
  spec.smp.uuid = ble::kMcumgrCharacteristic;
  b.characteristic = bluez.add_characteristic(b.service, 0x21, spec.smp);
  if (spec.right_route) {
    b.right_service = bluez.add_service(b.device, 0x30, ble::kSmpService);
    spec.smp.uuid = ble::kSmpCharacteristic;
    b.right_characteristic = bluez.add_characteristic(b.right_service, 0x31, spec.smp);
  }
  return b;
}

BluezSmpRelay::BluezSmpRelay(BluezMock& bluez, std::string characteristic, SmpBoard& board, size_t payload)
    : bluez_(bluez), characteristic_(std::move(characteristic)), board_(board), payload_(payload) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  tap_ = bluez_.tap_writes(characteristic_);
}

BluezSmpRelay::~BluezSmpRelay() {
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

void BluezSmpRelay::attach(bool sockets) {
  if (sockets) {
    write_peer_ = bluez_.take_peer(characteristic_, "AcquireWrite");
    notify_peer_ = bluez_.take_peer(characteristic_, "AcquireNotify");
  }
  thread_ = std::thread([this] { relay(); });
}

void BluezSmpRelay::answer(const std::vector<uint8_t>& frame) {
  for (const auto& chunk : board_.exchange(frame))
    for (size_t at = 0; at < chunk.size(); at += payload_) {
      const std::vector<uint8_t> piece(chunk.begin() + static_cast<ptrdiff_t>(at),
                                       chunk.begin() + static_cast<ptrdiff_t>(std::min(at + payload_, chunk.size())));
      if (notify_peer_.get() >= 0)
        (void)::send(notify_peer_.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
      else
        bluez_.notify(characteristic_, piece);
    }
}

void BluezSmpRelay::relay() {
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd fds[3] = {{stop_[0], POLLIN, 0}, {tap_.get(), POLLIN, 0}, {write_peer_.get(), POLLIN, 0}};
    if (::poll(fds, write_peer_.get() >= 0 ? 3 : 2, -1) < 0 || fds[0].revents) return;
    const int from = (fds[1].revents & POLLIN) ? tap_.get() : write_peer_.get();
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    in.insert(in.end(), buf.begin(), buf.begin() + n);
    // Whole frames by the header's length; the rest waits for the next write.
    while (in.size() >= 8) {
      const size_t len = 8 + ((size_t{in[2]} << 8) | in[3]);
      if (in.size() < len) break;
      const std::vector<uint8_t> frame(in.begin(), in.begin() + static_cast<ptrdiff_t>(len));
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(len));
      answer(frame);
    }
  }
}

}  // namespace sim
