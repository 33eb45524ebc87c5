/*
 * Connects a Keyboard model to a board's live-connection service on the mocked BlueZ bus.
 * add_live_board builds the device and, unless it is switched off, the service with its two
 * characteristics. A BluezKeyboard is built from the characteristic paths. attach, called after
 * the host's AcquireWrite, takes the socket's other end and starts reader_, which passes host
 * bytes to the keyboard, and sender_, which sends each report as a Value notification. The
 * keyboard's report callback wakes sender_ through ready_.
 */
#include "sim/bluez_keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dorn/ble/uuids.h"

namespace sim {

LiveBoard add_live_board(BluezMock& bluez, LiveBoardSpec spec) {
  namespace ble = dorn::ble;
  LiveBoard b;
  b.adapter = spec.adapter ? *spec.adapter : bluez.add_adapter();
  b.device = bluez.add_device(
      b.adapter, spec.address,
      device_props(spec.address, spec.name,
                   {{"UUIDs", sdbus::Variant(std::vector<std::string>{ble::uuid_text(ble::kBoardService)})},
                    {"Connected", sdbus::Variant(spec.connected)},
                    {"ServicesResolved", sdbus::Variant(spec.connected)},
                    {"Paired", sdbus::Variant(spec.paired)}}));
  // Without the live service, the device still lists the board service, and the service and
  // characteristic paths stay empty.
  if (!spec.live_service) return b;
  b.service = bluez.add_service(b.device, 0x10, ble::kLiveService);
  // The UUIDs are always overwritten; the caller's other characteristic settings are kept.
  spec.to_keyboard.uuid = ble::kLiveHostToKeyboard;
  spec.to_host.uuid = ble::kLiveKeyboardToHost;
  b.to_keyboard = bluez.add_characteristic(b.service, 0x11, spec.to_keyboard);
  b.to_host = bluez.add_characteristic(b.service, 0x14, spec.to_host);
  return b;
}

BluezKeyboard::BluezKeyboard(BluezMock& bluez, std::string to_keyboard, std::string to_host, KeyboardSpec spec)
    : bluez_(bluez), to_keyboard_(std::move(to_keyboard)), to_host_(std::move(to_host)), keyboard_(std::move(spec)) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  keyboard_.set_on_report([this] {
    // The notify happens under the lock, so a report that arrives between sender_'s check and its
    // wait still wakes it.
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  });
}

BluezKeyboard::~BluezKeyboard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // The destructor stops both threads itself, so it also works when drop was never called.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  if (sender_.joinable()) sender_.join();
  // The report callback is cleared only after both threads are joined, so a later report from the
  // keyboard reaches nothing.
  keyboard_.set_on_report({});
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

void BluezKeyboard::attach() {
  // take_peer fails unless the host has already called AcquireWrite on the to-keyboard
  // characteristic.
  peer_ = bluez_.take_peer(to_keyboard_, "AcquireWrite");
  reader_ = std::thread([this] { read_host(); });
  sender_ = std::thread([this] { send_reports(); });
  // on_open runs after sender_ is started, so the first reports it queues are sent out.
  keyboard_.on_open();
}

void BluezKeyboard::drop() {
  // Only the reader stops. Releasing peer_ closes the socket end the host writes to, while sender_
  // keeps sending reports.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  peer_ = dorn::ble::Fd();
}

void BluezKeyboard::read_host() {
  std::vector<uint8_t> buf(512);
  for (;;) {
    pollfd fds[2] = {{peer_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    if (fds[1].revents) return;
    ssize_t n = ::recv(peer_.get(), buf.data(), buf.size(), 0);
    // A return of 0 means the host closed its end, and an error also ends the reader.
    if (n <= 0) return;
    keyboard_.on_host_message(std::span(buf).first(static_cast<size_t>(n)));
  }
}

void BluezKeyboard::send_reports() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || keyboard_.has_report(); });
      if (stopping_) return;
    }
    while (auto report = keyboard_.next_report()) bluez_.notify(to_host_, *report);
  }
}

}  // namespace sim
