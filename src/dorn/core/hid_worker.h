#pragma once
// HID workers: one thread ("dorn-hid-worker") per open keyboard link, the only code that reads or
// writes it.
//
// The thread decodes every report it reads, writes the decoder's answers back at once, and passes
// the message on over the report channel (or to the sink its owner installed); commands queued on the
// command channel are written in order. When the link fails the worker sends `LinkClosed` as its last
// message. Over USB it waits at most 20 ms per read for a report and writes the queued commands
// between reads; over Bluetooth it waits at most 20 ms per pass for a notification. Either way a
// queued command goes out within about 20 ms and a stopped worker ends within one wait.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/worker.h"
#include "dorn/core/gatt_link.h"
#include "dorn/core/transport_error.h"
#include "dorn/hid_proto/message.h"

namespace dorn::core {

using hid_proto::Command;
using hid_proto::HidMessage;

// Tells when a worker thread has ended (its link closed), also after the handle is gone.
using HidWorkerEnd = base::WorkerEnd;

// The keyboard link as its user sees it: commands out, messages in. The HID worker is one; a
// session hands its jobs another that reads the session's own inbox.
class HidLink {
 public:
  virtual ~HidLink() = default;
  // Queues a command (payload copied); never waits.
  virtual void send(uint8_t type, std::span<const uint8_t> payload) const = 0;
  void send(hid_proto::MessageType type, std::span<const uint8_t> payload = {}) const {
    send(hid_proto::type_byte(type), payload);
  }
  // The next message, telling a quiet link (Timeout) from one whose messages ended (Disconnected).
  [[nodiscard]] virtual std::expected<HidMessage, base::RecvError> next_until(base::SteadyTime deadline,
                                                                             base::Clock& clock) = 0;
  // True when the worker behind the link has finished.
  [[nodiscard]] virtual bool finished() const = 0;
};

class HidWorker final : public HidLink {
 public:
  // Where the worker's messages go once its owner takes them over; false when nobody listens (the
  // worker then ends, as when its report channel has no receiver).
  using ReportSink = std::function<bool(HidMessage)>;

  HidWorker(HidWorker&&) noexcept = default;
  // The worker replaced is asked to stop.
  HidWorker& operator=(HidWorker&&) noexcept = default;
  // Asks the thread to stop and lets it go without waiting for it.
  ~HidWorker() override = default;

  using HidLink::send;
  // A command queued after the worker ended is lost.
  void send(uint8_t type, std::span<const uint8_t> payload) const override;
  // The next message (LinkClosed included), or none when the deadline passes or the worker has ended
  // and every queued message was taken.
  [[nodiscard]] std::optional<HidMessage> recv_until(base::SteadyTime deadline, base::Clock& clock = base::real_clock());
  [[nodiscard]] std::optional<HidMessage> try_recv();
  [[nodiscard]] std::expected<HidMessage, base::RecvError> next_until(base::SteadyTime deadline,
                                                                     base::Clock& clock) override;
  // True when there is no thread or it has finished.
  [[nodiscard]] bool finished() const override;
  const base::Sender<Command>& commands() const { return commands_; }
  // From now on every message goes to `sink`, the ones still queued on the report channel first, in
  // order; the report channel ends. The sink is dropped when the thread ends.
  void forward_reports(ReportSink sink);
  // Asks the thread to end after writing the commands already queued; does not wait.
  void stop() { worker_.request_stop(); }
  [[nodiscard]] std::shared_ptr<const HidWorkerEnd> end() const {
    return std::make_shared<const HidWorkerEnd>(worker_.end());
  }

  struct Route;

 private:
  friend struct HidWorkerFactory;
  HidWorker() = default;

  base::Sender<Command> commands_;
  base::Receiver<HidMessage> reports_;
  std::shared_ptr<Route> route_;
  base::Worker worker_;
};

// Opens the keyboard's vendor HID interface (usage page 0xFF60) of vendor and product id. With a
// `location` ("1-2.10.3", the USB device's bus and port chain) the interface whose USB device sits
// there is opened, and only when no interface sits there and the pair names exactly one interface is
// that one taken instead; without it the first interface of the pair is opened.
[[nodiscard]] std::expected<HidWorker, TransportError> open_hid(uint16_t vid, uint16_t pid,
                                                                const std::optional<std::string>& location = {});

// A worker over an already open Bluetooth link pair.
[[nodiscard]] std::expected<HidWorker, TransportError> spawn_hid_worker(LiveLink link);

}  // namespace dorn::core
