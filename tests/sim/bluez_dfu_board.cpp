/*
 * Puts a firmware-update board on the mocked BlueZ bus with an Stm32Dfu behind it. add_dfu_board
 * creates the device, the service and the command, data and status characteristics. A DfuBoard
 * then taps the writes to command and data, answers status reads itself over a socket pair, and
 * runs two threads. serve polls those sockets and feeds what arrives to stm32_. notify_loop sends
 * the queued answers out as Value property sets. The threads share notes_ under mutex_, while
 * busy_, outstanding_ and peer_ are atomics that quiet reads from the test's thread.
 */
#include "sim/bluez_dfu_board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "dorn/ble/uuids.h"

namespace sim {
namespace {

constexpr const char* kCharacteristicIface = "org.bluez.GattCharacteristic1";

// A negative descriptor counts as not readable, so quiet can test a peer socket that was never
// taken. A hung-up socket also does not count, so a closed socket alone does not keep the board
// from being quiet.
bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && !(p.revents & POLLHUP);
}

// The next message of a SEQPACKET socket when one is there; `ended` once the other end is gone and
// nothing is left (a zero-length message and an ended socket read alike, but only the latter hangs up).
std::optional<std::vector<uint8_t>> receive(int fd, bool& ended) {
  ended = false;
  pollfd p{fd, POLLIN, 0};
  // The poll timeout is 0, so this returns at once with nothing when no message is waiting.
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return std::nullopt;
  // A SEQPACKET recv drops whatever part of a message does not fit, so the buffer must be at least
  // as large as any message.
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  // Three cases: n == 0 with a hang-up means the socket ended; n == 0 without one falls through
  // and returns an empty message; n < 0 counts as ended unless it is EAGAIN.
  if (n < 0 || (n == 0 && (p.revents & POLLHUP))) {
    ended = n == 0 || errno != EAGAIN;
    return std::nullopt;
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

DfuBoardPaths add_dfu_board(BluezMock& bluez, DfuBoardSpec spec) {
  namespace ble = dorn::ble;
  DfuBoardPaths b;
  b.adapter = spec.adapter ? *spec.adapter : bluez.add_adapter();
  b.device = bluez.add_device(
      b.adapter, spec.address,
      device_props(spec.address, spec.name,
                   {{"UUIDs", sdbus::Variant(std::vector<std::string>{ble::uuid_text(ble::kBoardService),
                                                                      ble::uuid_text(ble::kFirmwareUpdateService)})},
                    {"Connected", sdbus::Variant(true)},
                    {"ServicesResolved", sdbus::Variant(true)},
                    {"Paired", sdbus::Variant(spec.paired)}}));
  b.service = bluez.add_service(b.device, 0x40, ble::kFirmwareUpdateService);
  CharacteristicSpec command;
  command.uuid = ble::kFirmwareUpdateCommand;
  // With sockets off, the mock's AcquireWrite on the command characteristic raises NotSupported,
  // so commands only ever arrive through WriteValue and its tap.
  command.sockets = false;
  b.command = bluez.add_characteristic(b.service, 0x41, command);
  CharacteristicSpec data;
  data.uuid = ble::kFirmwareUpdateData;
  data.write_mtu = spec.data_mtu;
  data.sockets = spec.sockets;
  b.data = bluez.add_characteristic(b.service, 0x43, data);
  CharacteristicSpec status;
  status.uuid = ble::kFirmwareUpdateStatus;
  // Status starts as two zero bytes, which is what a ReadValue before any answer would return
  // without the served reader.
  status.value = {0, 0};
  b.status = bluez.add_characteristic(b.service, 0x45, status);
  return b;
}

DfuBoard::DfuBoard(BluezMock& bluez, DfuBoardPaths paths, base::Clock& clock, Knobs knobs)
    : bluez_(bluez), paths_(std::move(paths)), stm32_(clock, knobs) {
  // notifier_connection_ is used only by notify_loop, and connection_ only by serve's TakePeer
  // call, so the two threads never share a connection.
  connection_ = sdbus::createSessionBusConnectionWithAddress(bluez_.address());
  notifier_connection_ = sdbus::createSessionBusConnectionWithAddress(bluez_.address());
  command_tap_ = bluez_.tap_writes(paths_.command);
  data_tap_ = bluez_.tap_writes(paths_.data);
  read_socket_ = bluez_.serve_reads(paths_.status);
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  // The threads start last, after every socket they poll has been set up.
  thread_ = std::thread([this] { serve(); });
  notifier_ = std::thread([this] { notify_loop(); });
}

DfuBoard::~DfuBoard() {
  // Both wake-ups are needed before joining. The pipe byte ends serve's blocking poll, and
  // stopping_ under the mutex ends notify_loop's wait. Any notes still queued are dropped.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  notes_ready_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (notifier_.joinable()) notifier_.join();
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

void DfuBoard::send_stale(std::vector<std::vector<uint8_t>> notifications) {
  for (auto& n : notifications) reply(std::move(n));
}

bool DfuBoard::quiet() const {
  // busy_ covers a serve round in progress. outstanding_ covers an answer queued since the host
  // last wrote or read.
  if (busy_ || outstanding_) return false;
  return !readable(command_tap_.get()) && !readable(data_tap_.get()) && !readable(peer_.load()) &&
         !readable(read_socket_.get());
}

// Answers go out on a thread of their own: the stand-in answers one call at a time, and it may be
// waiting for this board to answer a read.
void DfuBoard::reply(std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(bytes));
  }
  // outstanding_ is set only after the note is queued, and it is cleared when serve next receives
  // anything from the host.
  outstanding_ = true;
  notes_ready_.notify_all();
}

void DfuBoard::notify_loop() {
  // Calling Set on the status characteristic's Properties interface is what the mock turns into a
  // PropertiesChanged of Value for the host.
  auto proxy = sdbus::createProxy(*notifier_connection_, "org.bluez", paths_.status);
  for (;;) {
    std::vector<uint8_t> bytes;
    {
      std::unique_lock lock(mutex_);
      notes_ready_.wait(lock, [&] { return stopping_ || !notes_.empty(); });
      if (stopping_) return;
      bytes = std::move(notes_.front());
      notes_.pop_front();
    }
    try {
      proxy->callMethod("Set")
          .onInterface("org.freedesktop.DBus.Properties")
          .withArguments(std::string(kCharacteristicIface), std::string("Value"), sdbus::Variant(bytes));
    } catch (const sdbus::Error&) {
      return;  // the stand-in is gone
    }
  }
}

void DfuBoard::take_data_socket() {
  // One attempt per board. If TakePeer fails, it is never retried, and image data keeps arriving
  // through the WriteValue tap.
  if (tried_peer_) return;
  tried_peer_ = true;
  try {
    sdbus::UnixFd fd;
    // TakePeer takes the socket end kept when the host called AcquireWrite. It fails if the host
    // has not acquired yet or the characteristic offers no sockets.
    sdbus::createProxy(*connection_, "org.bluez", paths_.data)
        ->callMethod("TakePeer")
        .onInterface(kCharacteristicIface)
        .withArguments(std::string("AcquireWrite"))
        .storeResultsTo(fd);
    data_peer_ = dorn::ble::Fd(fd.release());
    // peer_ copies the descriptor as an atomic, so quiet and serve's poll set can read it while
    // data_peer_ owns it.
    peer_ = data_peer_.get();
  } catch (const sdbus::Error&) {
    // The host writes the image with WriteValue.
  }
}

void DfuBoard::drain_data() {
  // The host's socket is drained before the WriteValue tap. Each message is fed to stm32_ in the
  // order it was received.
  for (int fd : {peer_.load(), data_tap_.get()}) {
    if (fd < 0) continue;
    bool ended = false;
    while (auto got = receive(fd, ended)) {
      outstanding_ = false;
      if (auto answer = stm32_.data(*got)) reply(std::move(*answer));
      // drop_data_after 0 never closes the socket. With 3, the socket is closed once stm32_ counts
      // three image writes, and the loop stops reading from it.
      const size_t drop = stm32_.knobs().drop_data_after;
      if (drop && fd == peer_ && stm32_.image_writes() >= drop) {
        data_peer_ = dorn::ble::Fd();  // the host's next write finds the socket closed
        peer_ = -1;
        break;
      }
    }
    // After the break, `ended` is still false, so this only fires when the host closed its end.
    if (ended && fd == peer_) peer_ = -1;  // the host let go of its socket
  }
}

void DfuBoard::serve() {
  for (;;) {
    pollfd fds[5] = {{stop_[0], POLLIN, 0},
                     {command_tap_.get(), POLLIN, 0},
                     {data_tap_.get(), POLLIN, 0},
                     {read_socket_.get(), POLLIN, 0},
                     {peer_.load(), POLLIN, 0}};
    // The fifth slot is polled only while a peer socket exists. Any event on the stop pipe, or a
    // failed poll, ends the thread.
    if (::poll(fds, peer_ >= 0 ? 5 : 4, -1) < 0 || fds[0].revents) return;
    busy_ = true;
    // Data is handled before commands and reads, so image bytes the host sent earlier reach stm32_
    // before the command or status read that follows them.
    if (fds[4].revents || fds[2].revents) drain_data();
    if (fds[1].revents) {
      bool ended = false;
      auto got = receive(command_tap_.get(), ended);
      if (ended) return;  // the stand-in is gone
      if (got) {
        drain_data();
        outstanding_ = false;
        // The data socket is taken at a command rather than at construction, because TakePeer
        // succeeds only once the host has called AcquireWrite.
        take_data_socket();
        if (auto answer = stm32_.command(*got)) reply(std::move(*answer));
      }
    }
    if (fds[3].revents) {
      drain_data();
      // answer_read returns false only when the read socket ended, which ends the thread.
      if (!answer_read()) return;
    }
    busy_ = false;
  }
}

bool DfuBoard::answer_read() {
  bool ended = false;
  auto asked = receive(read_socket_.get(), ended);
  if (!asked) return !ended;
  outstanding_ = false;
  // The mock's ReadValue reads this framing: 'v' followed by the value is returned, and 'e'
  // followed by text is raised as org.bluez.Error.Failed.
  std::vector<uint8_t> out{'v'};
  const auto value = stm32_.read();
  out.insert(out.end(), value.begin(), value.end());
  // stm32_.read() is still called before the reply is replaced, so a failing read goes through the
  // model like any other.
  if (stm32_.knobs().failing_reads) {
    const std::string_view failure = "the link to the board broke";
    out.assign({'e'});
    out.insert(out.end(), failure.begin(), failure.end());
  }
  (void)::send(read_socket_.get(), out.data(), out.size(), MSG_NOSIGNAL);
  return true;
}

}  // namespace sim
