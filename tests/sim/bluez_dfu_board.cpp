#include "sim/bluez_dfu_board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "dorn/ble/uuids.h"

namespace sim {
namespace {

constexpr const char* kCharacteristicIface = "org.bluez.GattCharacteristic1";

// Status and fault bytes of the keyboard's side.
constexpr uint8_t kIdle = 0, kReady = 1, kDone = 2, kError = 3, kNotReady = 4;
constexpr uint8_t kNoFault = 0, kLocked = 3, kBadLength = 4, kVerify = 5, kEnter = 6;
constexpr uint8_t kStartCommand = 0x01, kStatusCommand = 0x03, kRebootCommand = 0x04;
constexpr uint32_t kFlashSize = 245760;

std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && !(p.revents & POLLHUP);
}

// The next message of a SEQPACKET socket when one is there; `ended` once the other end is gone and
// nothing is left (a zero-length message and an ended socket read alike, but only the latter hangs up).
std::optional<std::vector<uint8_t>> receive(int fd, bool& ended, bool wait = false) {
  ended = false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait ? -1 : 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return std::nullopt;
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0 || (n == 0 && (p.revents & POLLHUP))) {
    ended = n == 0 || errno != EAGAIN;
    return std::nullopt;
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

uint32_t board_crc32(const std::vector<uint8_t>& bytes) {
  static const auto table = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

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
  command.sockets = false;
  b.command = bluez.add_characteristic(b.service, 0x41, command);
  CharacteristicSpec data;
  data.uuid = ble::kFirmwareUpdateData;
  data.write_mtu = spec.data_mtu;
  data.sockets = spec.sockets;
  b.data = bluez.add_characteristic(b.service, 0x43, data);
  CharacteristicSpec status;
  status.uuid = ble::kFirmwareUpdateStatus;
  status.value = {0, 0};
  b.status = bluez.add_characteristic(b.service, 0x45, status);
  return b;
}

DfuBoard::DfuBoard(BluezMock& bluez, DfuBoardPaths paths, base::Clock& clock, Knobs knobs)
    : bluez_(bluez), paths_(std::move(paths)), clock_(clock), knobs_(knobs), bootloader_(knobs.in_bootloader) {
  status_ = bootloader_ ? kIdle : kNotReady;
  connection_ = sdbus::createSessionBusConnectionWithAddress(bluez_.address());
  notifier_connection_ = sdbus::createSessionBusConnectionWithAddress(bluez_.address());
  command_tap_ = bluez_.tap_writes(paths_.command);
  data_tap_ = bluez_.tap_writes(paths_.data);
  read_socket_ = bluez_.serve_reads(paths_.status);
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  thread_ = std::thread([this] { serve(); });
  notifier_ = std::thread([this] { notify_loop(); });
}

DfuBoard::~DfuBoard() {
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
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

void DfuBoard::script_commands(std::vector<std::vector<uint8_t>> replies) {
  std::lock_guard lock(mutex_);
  command_script_.insert(command_script_.end(), replies.begin(), replies.end());
}

void DfuBoard::script_reads(std::vector<std::vector<uint8_t>> values) {
  std::lock_guard lock(mutex_);
  read_script_.insert(read_script_.end(), values.begin(), values.end());
}

void DfuBoard::send_stale(std::vector<std::vector<uint8_t>> notifications) {
  for (auto& n : notifications) reply(std::move(n));
}

bool DfuBoard::quiet() const {
  if (busy_ || outstanding_) return false;
  return !readable(command_tap_.get()) && !readable(data_tap_.get()) && !readable(peer_.load()) &&
         !readable(read_socket_.get());
}

std::vector<std::vector<uint8_t>> DfuBoard::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}
std::vector<uint8_t> DfuBoard::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}
std::optional<uint32_t> DfuBoard::announced_crc() const {
  std::lock_guard lock(mutex_);
  return crc_;
}
size_t DfuBoard::image_writes() const {
  std::lock_guard lock(mutex_);
  return image_writes_;
}
size_t DfuBoard::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
size_t DfuBoard::reads_while_streaming() const {
  std::lock_guard lock(mutex_);
  return reads_streaming_;
}
bool DfuBoard::in_bootloader() const {
  std::lock_guard lock(mutex_);
  return bootloader_;
}

std::vector<uint8_t> DfuBoard::status_value(uint8_t status, uint8_t fault) const {
  const auto done = static_cast<uint32_t>(image_.size());
  return {status, knobs_.locked ? kLocked : fault, static_cast<uint8_t>(done), static_cast<uint8_t>(done >> 8),
          static_cast<uint8_t>(done >> 16), static_cast<uint8_t>(done >> 24)};
}

// Answers go out on a thread of their own: the stand-in answers one call at a time, and it may be
// waiting for this board to answer a read.
void DfuBoard::reply(std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(bytes));
  }
  outstanding_ = true;
  notes_ready_.notify_all();
}

void DfuBoard::notify_loop() {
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
  if (tried_peer_) return;
  tried_peer_ = true;
  try {
    sdbus::UnixFd fd;
    sdbus::createProxy(*connection_, "org.bluez", paths_.data)
        ->callMethod("TakePeer")
        .onInterface(kCharacteristicIface)
        .withArguments(std::string("AcquireWrite"))
        .storeResultsTo(fd);
    data_peer_ = dorn::ble::Fd(fd.release());
    peer_ = data_peer_.get();
  } catch (const sdbus::Error&) {
    // The host writes the image with WriteValue.
  }
}

void DfuBoard::drain_data() {
  for (int fd : {peer_.load(), data_tap_.get()}) {
    if (fd < 0) continue;
    bool ended = false;
    while (auto got = receive(fd, ended)) on_data(*got);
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
    if (::poll(fds, peer_ >= 0 ? 5 : 4, -1) < 0 || fds[0].revents) return;
    busy_ = true;
    if (fds[4].revents || fds[2].revents) drain_data();
    if (fds[1].revents) {
      bool ended = false;
      auto got = receive(command_tap_.get(), ended);
      if (ended) return;  // the stand-in is gone
      if (got) {
        drain_data();
        on_command(*got);
      }
    }
    if (fds[3].revents) {
      drain_data();
      if (!answer_read()) return;
    }
    busy_ = false;
  }
}

void DfuBoard::on_command(const std::vector<uint8_t>& bytes) {
  outstanding_ = false;
  take_data_socket();
  std::optional<std::vector<uint8_t>> answer;
  std::chrono::nanoseconds erase{0};
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(bytes);
    if (!command_script_.empty()) {
      answer = std::move(command_script_.front());
      command_script_.pop_front();
    }
  }
  const uint8_t code = bytes.empty() ? 0 : bytes[0];
  std::vector<uint8_t> own;
  {
    std::lock_guard lock(mutex_);
    if (code == kStatusCommand) {
      if (!first_status_) first_status_ = clock_.now();
      if (!bootloader_ && knobs_.arrival && *knobs_.arrival > std::chrono::nanoseconds::zero() &&
          clock_.now() - *first_status_ >= *knobs_.arrival) {
        bootloader_ = true;
        status_ = kIdle;
      }
      own = status_value(status_, fault_);
    } else if (code == kRebootCommand) {
      if (!bootloader_ && knobs_.arrival == std::chrono::nanoseconds::zero()) {
        bootloader_ = true;
        status_ = kIdle;
      }
      own = bootloader_ ? status_value(status_, fault_) : status_value(kNotReady, kEnter);
    } else if (code == kStartCommand && bytes.size() == 9) {
      const uint32_t length = le32(bytes, 1);
      if (!bootloader_) {
        own = status_value(kNotReady, kNoFault);
      } else if (knobs_.bad_length || length == 0 || length > kFlashSize) {
        status_ = kError;
        fault_ = kBadLength;
        own = status_value(status_, fault_);
      } else {
        length_ = length;
        crc_ = le32(bytes, 5);
        image_.clear();
        status_ = kReady;
        fault_ = kNoFault;
        erase = knobs_.erase_time;
      }
    } else {
      own = status_value(kError, kBadLength);
    }
  }
  if (erase > std::chrono::nanoseconds::zero()) clock_.sleep_for(erase);
  if (own.empty()) {
    std::lock_guard lock(mutex_);
    own = status_value(knobs_.start_done ? kDone : kReady, kNoFault);
  }
  reply(answer ? std::move(*answer) : std::move(own));
}

void DfuBoard::on_data(const std::vector<uint8_t>& bytes) {
  outstanding_ = false;
  if (knobs_.link_rate)
    clock_.sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(bytes.size() * 1'000'000'000ull / knobs_.link_rate)));
  std::optional<std::vector<uint8_t>> done;
  {
    std::lock_guard lock(mutex_);
    ++image_writes_;
    if (status_ != kReady || !length_) return;
    image_.insert(image_.end(), bytes.begin(), bytes.end());
    if (image_.size() < *length_) return;
    const bool good = !knobs_.verify && image_.size() == *length_ && board_crc32(image_) == *crc_;
    status_ = good ? kDone : kError;
    fault_ = good ? kNoFault : kVerify;
    const auto value = status_value(status_, fault_);
    if (!knobs_.silent_check) done = value;
  }
  if (done) reply(std::move(*done));
}

bool DfuBoard::answer_read() {
  bool ended = false;
  auto asked = receive(read_socket_.get(), ended);
  if (!asked) return !ended;
  outstanding_ = false;
  std::vector<uint8_t> out{'v'};
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (length_ && status_ == kReady && image_.size() < *length_) ++reads_streaming_;
    if (!read_script_.empty()) {
      out.insert(out.end(), read_script_.front().begin(), read_script_.front().end());
      read_script_.pop_front();
    } else {
      const auto value = status_value(status_ == kDone && knobs_.silent_check ? kReady : status_, fault_);
      out.insert(out.end(), value.begin(), value.end());
    }
  }
  (void)::send(read_socket_.get(), out.data(), out.size(), MSG_NOSIGNAL);
  return true;
}

}  // namespace sim
