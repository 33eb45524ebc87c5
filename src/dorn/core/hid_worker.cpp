#include "dorn/core/hid_worker.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <hidapi.h>
#include <libudev.h>

#include "base/activity_log.h"
#include "base/log.h"
#include "dorn/core/hid_library.h"
#include "dorn/core/usb.h"
#include "dorn/hid_proto/codec.h"

namespace dorn::core {

struct HidWorkerFactory {
  template <class Loop>
  static std::expected<HidWorker, TransportError> start(Loop loop);
};

namespace {

constexpr std::string_view kLog = "dorn_core::hid";
// The longest wait for a report: queued commands go out between waits, and a stop is seen after one.
constexpr auto kReadWait = std::chrono::milliseconds(20);

}  // namespace

// Where the thread's messages go: the worker's own report channel, or the sink its owner installed.
struct HidWorker::Route {
  std::mutex mutex;
  base::Sender<HidMessage> own;
  ReportSink sink;

  bool send(HidMessage m) {
    std::lock_guard lock(mutex);
    if (sink) return sink(std::move(m));
    return own.send(std::move(m));
  }
  // The thread has ended: nothing more will come.
  void finish() {
    ReportSink gone;
    {
      std::lock_guard lock(mutex);
      gone = std::move(sink);
      sink = nullptr;
      own.reset();
    }
  }
};

namespace {

class Reporter {
 public:
  explicit Reporter(std::shared_ptr<HidWorker::Route> route) : route_(std::move(route)) {}
  bool pass_on(HidMessage m) { return route_->send(std::move(m)); }
  void closed() { route_->send(hid_proto::LinkClosed{}); }

 private:
  std::shared_ptr<HidWorker::Route> route_;
};

struct UsbLink {
  hid_device* dev;
  UsbLink(const UsbLink&) = delete;
  UsbLink(UsbLink&& o) noexcept : dev(std::exchange(o.dev, nullptr)) {}
  explicit UsbLink(hid_device* d) : dev(d) {}
  ~UsbLink() {
    if (dev) hid_close(dev);
  }
  bool write(uint8_t type, std::span<const uint8_t> payload) {
    const auto report = hid_proto::encode_report(type, payload);
    return hid_write(dev, report.data(), report.size()) == static_cast<int>(report.size());
  }
};

// Decodes one report, writes its answers and passes the message on. False when the worker must end.
template <class Write>
bool handle_report(std::span<const uint8_t> bytes, Reporter& reporter, Write&& write) {
  auto decoded = hid_proto::decode_message(bytes);
  for (const auto& a : decoded.answers) {
    if (!write(a.type, a.payload)) {
      reporter.closed();
      return false;
    }
  }
  // The keyboard waits for its pairing code to be echoed; it is answered without asking the user,
  // so the user at least sees that it happened.
  if (decoded.message && std::holds_alternative<hid_proto::PairingCode>(*decoded.message) && !decoded.answers.empty())
    base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::keyboard", "Answered the keyboard's pairing request"));
  if (decoded.message && !reporter.pass_on(std::move(*decoded.message))) return false;
  return true;
}

// Writes the commands still queued, in order, until one fails.
template <class Write>
void write_queued(base::Receiver<Command>& commands, Write&& write) {
  while (auto c = commands.try_recv())
    if (!write(c->type, c->payload)) return;
}

// One pass loop for either link: `read` waits at most one read wait and gives the report's bytes,
// none for a quiet link, or an error text once the link has failed.
template <class Write, class Read>
void run_link(base::Receiver<Command>& commands, Reporter& reporter, const base::StopToken& stop, Write&& write,
              Read&& read) {
  while (!stop.stop_requested()) {
    while (auto c = commands.try_recv()) {
      if (!write(c->type, c->payload)) {
        reporter.closed();
        return;
      }
    }
    auto got = read();
    if (!got) {
      base::debug(kLog, "report link closed: {}", got.error());
      reporter.closed();
      return;
    }
    if (!*got) continue;  // nothing within the wait
    if (!handle_report(**got, reporter, write)) return;
  }
}

void usb_loop(UsbLink link, base::Receiver<Command> commands, Reporter reporter, const base::StopToken& stop) {
  auto write = [&](uint8_t type, std::span<const uint8_t> payload) { return link.write(type, payload); };
  std::array<uint8_t, hid_proto::kReportSize> buf{};
  constexpr int kWaitMs = static_cast<int>(kReadWait.count());
  auto read = [&]() -> std::expected<std::optional<std::span<const uint8_t>>, std::string> {
    for (;;) {
      errno = 0;
      const int n = hid_read_timeout(link.dev, buf.data(), buf.size(), kWaitMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(narrow(hid_error(link.dev)));
      if (n == 0) return std::nullopt;
      return std::span<const uint8_t>(buf).first(static_cast<size_t>(n));
    }
  };
  run_link(commands, reporter, stop, write, read);
  // Whichever way the loop ended (stopped, nobody listening, link failed), the commands queued
  // before it still go out as far as the link takes them.
  write_queued(commands, write);
}

void ble_loop(std::shared_ptr<LiveLink> link, base::Receiver<Command> commands, Reporter reporter,
              const base::StopToken& stop) {
  auto write = [&](uint8_t type, std::span<const uint8_t> payload) {
    return link->write->write(hid_proto::encode_ble(type, payload)).has_value();
  };
  std::vector<uint8_t> last;
  auto read = [&]() -> std::expected<std::optional<std::span<const uint8_t>>, std::string> {
    auto got = link->notify->recv(kReadWait);
    if (!got) return std::unexpected(got.error().text());
    if (!*got) return std::nullopt;
    last = std::move(**got);
    return std::span<const uint8_t>(last);
  };
  run_link(commands, reporter, stop, write, read);
  write_queued(commands, write);
}

}  // namespace

template <class Body>
std::expected<HidWorker, TransportError> HidWorkerFactory::start(Body body) {
  auto [cmd_tx, cmd_rx] = base::channel<Command>();
  auto [rep_tx, rep_rx] = base::channel<HidMessage>();
  HidWorker w;
  w.commands_ = std::move(cmd_tx);
  w.reports_ = std::move(rep_rx);
  w.route_ = std::make_shared<HidWorker::Route>();
  w.route_->own = std::move(rep_tx);
  auto worker = base::Worker::spawn(
      "dorn-hid-worker", base::kThreadStack,
      [route = w.route_, body = std::move(body), cmd_rx = std::move(cmd_rx)](base::StopToken stop) mutable {
        // However the body ends, even by an exception, the way out for messages closes with it, so
        // the reader learns that nothing more will come.
        struct Finish {
          std::shared_ptr<HidWorker::Route> route;
          ~Finish() { route->finish(); }
        } finish{route};
        body(std::move(cmd_rx), Reporter(route), stop);
      });
  if (!worker) {
    return std::unexpected(TransportError{TransportError::Hid{
        HidError{"cannot start the HID worker thread: " + worker.error().text(), worker.error()}}});
  }
  w.worker_ = std::move(*worker);
  return w;
}

void HidWorker::send(uint8_t type, std::span<const uint8_t> payload) const {
  commands_.send(Command{type, std::vector<uint8_t>(payload.begin(), payload.end())});
}

void HidWorker::forward_reports(ReportSink sink) {
  if (!route_) return;
  std::lock_guard lock(route_->mutex);
  if (reports_) {
    while (auto m = reports_.try_recv()) {
      if (!sink(std::move(*m))) break;
    }
  }
  // A thread that has already ended keeps no sink: it would never be dropped.
  if (route_->own) route_->sink = std::move(sink);
  route_->own.reset();
  reports_.reset();
}

std::optional<HidMessage> HidWorker::recv_until(base::SteadyTime deadline, base::Clock& clock) {
  if (!reports_) return std::nullopt;
  auto m = reports_.recv_until(deadline, clock);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::expected<HidMessage, base::RecvError> HidWorker::next_until(base::SteadyTime deadline, base::Clock& clock) {
  if (!reports_) return std::unexpected(base::RecvError::Disconnected);
  return reports_.recv_until(deadline, clock);
}

std::optional<HidMessage> HidWorker::try_recv() {
  if (!reports_) return std::nullopt;
  auto m = reports_.try_recv();
  if (!m) return std::nullopt;
  return std::move(*m);
}

bool HidWorker::finished() const { return worker_.finished(); }

std::expected<HidWorker, TransportError> open_hid(uint16_t vid, uint16_t pid, const std::optional<std::string>& location) {
  if (!start_hid_library())
    return std::unexpected(TransportError{TransportError::Hid{hid_library_error(nullptr, "failed to start hidapi", errno)}});

  std::vector<std::string> paths;
  hid_device_info* list = hid_enumerate(vid, pid);
  for (auto* d = list; d; d = d->next)
    if (d->vendor_id == vid && d->product_id == pid && d->usage_page == hid_proto::kUsagePage) paths.emplace_back(d->path);
  hid_free_enumeration(list);

  auto path = choose_hid_path(paths, location);
  if (!path) return std::unexpected(TransportError{TransportError::NoKeyboardFound{}});

  errno = 0;
  hid_device* dev = hid_open_path(path->c_str());
  if (!dev) {
    const int err = errno;
    return std::unexpected(TransportError{TransportError::Hid{hid_library_error(nullptr, "failed to open the device", err)}});
  }
  UsbLink link(dev);
  if (hid_set_nonblocking(dev, 1) != 0) {
    const int err = errno;
    return std::unexpected(TransportError{TransportError::Hid{hid_library_error(dev, "failed to switch to non-blocking reads", err)}});
  }
  return HidWorkerFactory::start(
      [link = std::make_shared<UsbLink>(std::move(link))](base::Receiver<Command> cmds, Reporter rep,
                                                          const base::StopToken& stop) mutable {
        usb_loop(std::move(*link), std::move(cmds), std::move(rep), stop);
        link.reset();
      });
}

std::expected<HidWorker, TransportError> spawn_hid_worker(LiveLink link) {
  return HidWorkerFactory::start(
      [link = std::make_shared<LiveLink>(std::move(link))](base::Receiver<Command> cmds, Reporter rep,
                                                          const base::StopToken& stop) mutable {
        ble_loop(std::move(link), std::move(cmds), std::move(rep), stop);
      });
}

}  // namespace dorn::core
