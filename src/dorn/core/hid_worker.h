#pragma once
// HID workers: one thread per open keyboard link, the only code that reads or writes it.
//
// The thread decodes every report it reads, writes the decoder's answers back at once, and passes
// the message on over the report channel; commands queued on the command channel are written in
// order. When the link fails the worker sends `LinkClosed` as its last message. Over USB it polls
// with non-blocking reads and sleeps 20 ms when nothing is waiting; over Bluetooth it waits at most
// 20 ms per pass for a notification.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "dorn/core/gatt_link.h"
#include "dorn/core/transport_error.h"
#include "dorn/hid_proto/message.h"

namespace dorn::core {

using hid_proto::Command;
using hid_proto::HidMessage;

// Tells when a worker thread has ended (its link closed), also after the handle is gone.
class HidWorkerEnd {
 public:
  bool ended() const;
  // Waits in real time, at most `timeout`; true once the thread has ended.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  friend class HidWorker;
  friend struct HidWorkerFactory;
  void mark();
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
};

class HidWorker {
 public:
  HidWorker(HidWorker&&) noexcept = default;
  HidWorker& operator=(HidWorker&&) noexcept;
  // Clears the running flag and lets the thread go without waiting for it.
  ~HidWorker();

  // Queues a command (payload copied); never waits. A command queued after the worker ended is lost.
  void send(uint8_t type, std::span<const uint8_t> payload) const;
  // The next message (LinkClosed included), or none when the deadline passes or the worker has ended
  // and every queued message was taken.
  std::optional<HidMessage> recv_until(base::SteadyTime deadline, base::Clock& clock = base::real_clock());
  std::optional<HidMessage> try_recv();
  // As recv_until, telling a quiet link (Timeout) from a worker whose report channel ended
  // (Disconnected).
  std::expected<HidMessage, base::RecvError> next_until(base::SteadyTime deadline, base::Clock& clock);
  // True when there is no thread or it has finished.
  bool finished() const;
  const base::Sender<Command>& commands() const { return commands_; }
  // Asks the thread to end after writing the commands already queued; does not wait.
  void stop();
  std::shared_ptr<const HidWorkerEnd> end() const { return end_; }

 private:
  friend struct HidWorkerFactory;
  struct Shared {
    std::atomic<bool> running{true};
  };
  HidWorker() = default;

  base::Sender<Command> commands_;
  base::Receiver<HidMessage> reports_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<HidWorkerEnd> end_;
  base::Thread thread_;
};

// Opens the keyboard's vendor HID interface (usage page 0xFF60) of vendor and product id. With a
// `location` ("1-2.10.3", the USB device's bus and port chain) the interface whose USB device sits
// there is opened, and only when no interface sits there and the pair names exactly one interface is
// that one taken instead; without it the first interface of the pair is opened.
[[nodiscard]] std::expected<HidWorker, TransportError> open_hid(uint16_t vid, uint16_t pid,
                                                                const std::optional<std::string>& location = {});

// A worker over an already open Bluetooth link.
[[nodiscard]] std::expected<HidWorker, TransportError> spawn_hid_worker(std::unique_ptr<GattLink> link);

}  // namespace dorn::core
