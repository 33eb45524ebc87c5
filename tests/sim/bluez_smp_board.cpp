/*
 * Builds the SMP board's BlueZ objects and runs one relay thread per characteristic that joins the
 * host's writes into SMP frames, hands each frame to an SmpSide and sends the answer back in
 * pieces of at most the link's payload. Writes arrive either as tapped WriteValue bytes or on
 * sockets that AcquireWrite handed out; attach takes one such pair before starting, while serve
 * receives each newly acquired socket over the acquires socket. writers_, acquires_ and
 * notify_peer_ are filled before start and afterwards used only by the relay thread. The
 * destructor stops that thread by writing to the stop pipe. start runs once per relay, since
 * assigning a new thread over a joinable one would terminate.
 */
#include "sim/bluez_smp_board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "dorn/ble/uuids.h"

namespace sim {

SmpBoardPaths add_smp_board(BluezMock& bluez, SmpBoardSpec spec) {
  namespace ble = dorn::ble;
  SmpBoardPaths b;
  // With no adapter given, a new one with add_adapter's default name is added.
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
  // The uuid of spec.smp is overwritten before each add_characteristic, so both routes share every
  // other knob of the spec but publish different characteristics.
  spec.smp.uuid = ble::kMcumgrCharacteristic;
  b.characteristic = bluez.add_characteristic(b.service, 0x21, spec.smp);
  if (spec.right_route) {
    b.right_service = bluez.add_service(b.device, 0x30, ble::kSmpService);
    spec.smp.uuid = ble::kSmpCharacteristic;
    b.right_characteristic = bluez.add_characteristic(b.right_service, 0x31, spec.smp);
  }
  if (spec.batteries) b.batteries = add_batteries(bluez, b.device, 0x40, *spec.batteries);
  return b;
}

BluezSmpRelay::BluezSmpRelay(BluezMock& bluez, std::string characteristic, SmpSide& side, size_t payload)
    : bluez_(bluez), characteristic_(std::move(characteristic)), side_(side), payload_(payload) {
  // On failure both ends are set to -1, which the destructor checks before writing to or closing
  // them.
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  // The tap is taken at construction, so WriteValue bytes sent before start wait on the socket
  // until relay reads them.
  tap_ = bluez_.tap_writes(characteristic_);
}

BluezSmpRelay::~BluezSmpRelay() {
  // Any byte on the pipe makes relay return; the join then ensures the thread no longer touches
  // members being destroyed.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

void BluezSmpRelay::attach(bool sockets) {
  if (sockets) {
    auto notify = bluez_.take_peer(characteristic_, "AcquireNotify");
    // Within the braced list the notify peer, the write peer and an empty frame buffer form one
    // link.
    writers_.push_back({bluez_.take_peer(characteristic_, "AcquireWrite"), std::move(notify), {}});
  }
  start();
}

void BluezSmpRelay::serve() {
  acquires_ = bluez_.tap_acquires(characteristic_);
  start();
}

void BluezSmpRelay::start() {
  thread_ = std::thread([this] { relay(); });
}

void BluezSmpRelay::answer(const std::vector<uint8_t>& frame, int notify) {
  // A 600-byte chunk with a payload of 244 goes out as pieces of 244, 244 and 112; MSG_NOSIGNAL
  // keeps a closed notify socket from raising SIGPIPE, and a failed send is ignored.
  auto answer = side_.answer(frame);
  for (const auto& chunk : answer.chunks)
    for (size_t at = 0; at < chunk.size(); at += payload_) {
      const std::vector<uint8_t> piece(chunk.begin() + static_cast<ptrdiff_t>(at),
                                       chunk.begin() + static_cast<ptrdiff_t>(std::min(at + payload_, chunk.size())));
      if (notify >= 0)
        (void)::send(notify, piece.data(), piece.size(), MSG_NOSIGNAL);
      else
        bluez_.notify(characteristic_, piece);
    }
  // Only after every chunk is sent are the links dropped, closing the sockets and making gather
  // stop.
  if (answer.dropped) drop_links();
}

void BluezSmpRelay::drop_links() {
  writers_.clear();
  notify_peer_ = {};
  dropped_ = true;
}

void BluezSmpRelay::take_acquired() {
  // One byte is kept zero so the method name is always terminated for the string_view below.
  char name[32] = {};
  iovec io{name, sizeof name - 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(acquires_.get(), &msg, MSG_CMSG_CLOEXEC) <= 0) {
    acquires_ = {};
    return;
  }
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  // A message without passed descriptors is discarded.
  if (!c || c->cmsg_type != SCM_RIGHTS) return;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  // The host acquires the notify socket first, then the write socket of the same link.
  if (std::string_view(name) == "AcquireNotify")
    notify_peer_ = dorn::ble::Fd(fd);
  else
    writers_.push_back({dorn::ble::Fd(fd), std::move(notify_peer_), {}});
}

void BluezSmpRelay::gather(std::vector<uint8_t>& in, int notify) {
  // Reset on each call, so an earlier drop does not block this batch; after a drop mid-batch the
  // remaining bytes stay in `in` unanswered.
  dropped_ = false;
  while (in.size() >= 8 && !dropped_) {
    // Bytes 2 and 3 are the big-endian length after the 8-byte header: 0x01 0x10 there gives a
    // frame of 8 + 272 = 280 bytes.
    const size_t len = 8 + ((size_t{in[2]} << 8) | in[3]);
    if (in.size() < len) break;
    const std::vector<uint8_t> frame(in.begin(), in.begin() + static_cast<ptrdiff_t>(len));
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(len));
    answer(frame, notify);
  }
}

void BluezSmpRelay::relay() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    // Rebuilt every round because links come and go; slot 0 is the stop pipe, 1 the tap, 2 the
    // acquires socket, 3 and on the writers.
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {tap_.get(), POLLIN, 0}, {acquires_.get(), POLLIN, 0}};
    for (const auto& w : writers_) fds.push_back({w.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    // Sockets acquired now join the poll set only in the next round.
    if (fds[2].revents) take_acquired();
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::recv(tap_.get(), buf.data(), buf.size(), 0);
      if (n <= 0) return;
      tapped_.insert(tapped_.end(), buf.begin(), buf.begin() + n);
      // No notify socket: answers go out as PropertiesChanged.
      gather(tapped_, -1);
    }
    // The writers as they were polled; answering may drop them all.
    std::vector<int> ready;
    for (size_t i = 3; i < fds.size(); ++i)
      if (fds[i].revents) ready.push_back(fds[i].fd);
    for (int fd : ready) {
      // Looked up by descriptor, since an earlier erase or drop may have removed or moved this
      // writer.
      auto w = std::find_if(writers_.begin(), writers_.end(), [&](const Writer& x) { return x.fd.get() == fd; });
      if (w == writers_.end()) continue;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {  // the host let go of this link
        writers_.erase(w);
        continue;
      }
      w->in.insert(w->in.end(), buf.begin(), buf.begin() + n);
      // Moved out because answering may clear writers_; the leftover bytes go back only if the
      // link still exists.
      std::vector<uint8_t> in = std::move(w->in);
      gather(in, w->notify.get());
      w = std::find_if(writers_.begin(), writers_.end(), [&](const Writer& x) { return x.fd.get() == fd; });
      if (w != writers_.end()) w->in = std::move(in);
    }
  }
}

BluezUpdateBoard::BluezUpdateBoard(BluezMock& bluez, BluezUpdateBoardSpec spec) {
  SmpBoardSpec board_spec;
  board_spec.adapter = spec.adapter;
  board_spec.address = spec.address;
  board_spec.name = spec.name;
  board_spec.smp.mtu = spec.mtu;
  // With the default 247 all three MTU values match, and notifications carry at most 244 bytes.
  board_spec.smp.write_mtu = board_spec.smp.notify_mtu = spec.mtu;
  board_spec.right_route = true;
  board_spec.batteries = spec.batteries;
  paths = add_smp_board(bluez, board_spec);
  const size_t payload = spec.mtu - 3u;
  // board is constructed before this body runs, so both relays can refer to it and to its right
  // half.
  left_ = std::make_unique<BluezSmpRelay>(bluez, paths.characteristic, board, payload);
  right_ = std::make_unique<BluezSmpRelay>(bluez, paths.right_characteristic, board.right(), payload);
  // No link exists yet, so each later acquired pair becomes a link instead of taking peers now.
  left_->serve();
  right_->serve();
}

}  // namespace sim
