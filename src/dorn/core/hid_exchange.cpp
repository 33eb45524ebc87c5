#include "dorn/core/hid_exchange.h"

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <hidapi.h>

#include "base/channel.h"
#include "base/worker.h"
#include "dorn/core/hid_library.h"
#include "dorn/hid_proto/codec.h"

namespace dorn::core {

namespace {

// How long one read waits for a report before the reader looks for its stop request again: once the
// answer is in, the interface is closed (and the HID lock let go) within about this long.
constexpr int kReadSliceMs = 5;
// How long the reader may take to see its stop request once the wait is over.
constexpr auto kReaderEnd = std::chrono::seconds(1);

using Kind = HidExchangeError::Kind;
// One report read, or an empty vector once a read failed (the reader ends with it; a report is never
// empty).
using ReadResult = std::vector<uint8_t>;

HidExchangeError open_error(hid_device* dev, std::string_view fallback, int err) {
  return {Kind::Open, hid_library_error(dev, fallback, err).text()};
}

// The vendor interfaces of the pair in the library's order, with their serial numbers.
struct Interface {
  std::string path;
  std::string serial;
};

std::vector<Interface> vendor_interfaces(uint16_t vid, uint16_t pid) {
  std::vector<Interface> out;
  hid_device_info* list = hid_enumerate(vid, pid);
  for (auto* d = list; d; d = d->next)
    if (d->vendor_id == vid && d->product_id == pid && d->usage_page == hid_proto::kUsagePage)
      out.push_back({d->path, narrow(d->serial_number)});
  hid_free_enumeration(list);
  return out;
}

std::optional<std::string> choose(const std::vector<Interface>& found, const HidTarget& target) {
  if (target.serial) {
    for (const auto& i : found)
      if (i.serial == *target.serial) return i.path;
  }
  std::vector<std::string> paths;
  for (const auto& i : found) paths.push_back(i.path);
  return choose_hid_path(paths, target.location);
}

}  // namespace

std::expected<void, HidExchangeError> hid_exchange(const HidTarget& target, uint8_t type,
                                                   std::span<const uint8_t> payload, std::chrono::milliseconds wait,
                                                   base::Clock& clock, const HidAnswer& answer) {
  if (!start_hid_library()) return std::unexpected(open_error(nullptr, "failed to start hidapi", errno));

  auto path = choose(vendor_interfaces(target.vid, target.pid), target);
  if (!path) return std::unexpected(HidExchangeError{Kind::NotFound, {}});

  errno = 0;
  hid_device* opened = hid_open_path(path->c_str());
  if (!opened) {
    const int err = errno;
    return std::unexpected(open_error(nullptr, "failed to open the device", err));
  }
  // Shared with the reader: whichever lets go last closes the interface.
  std::shared_ptr<hid_device> dev(opened, hid_close);

  const auto report = hid_proto::encode_report(type, payload);
  errno = 0;
  if (hid_write(dev.get(), report.data(), report.size()) != static_cast<int>(report.size())) {
    const int err = errno;
    return std::unexpected(open_error(dev.get(), "failed to write to the device", err));
  }
  const auto deadline = clock.now() + wait;

  // The reader hands each report over a channel, so the wait for the answer is a wait on `clock`.
  auto [tx, rx] = base::channel<ReadResult>();
  auto spawned = base::Worker::spawn("dorn-hid-read", [dev, tx = std::move(tx)](base::StopToken stop) {
    std::array<uint8_t, hid_proto::kReportSize> buf{};
    while (!stop.stop_requested()) {
      errno = 0;
      const int n = hid_read_timeout(dev.get(), buf.data(), buf.size(), kReadSliceMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        tx.send(ReadResult{});
        return;
      }
      if (n > 0 && !tx.send(std::vector<uint8_t>(buf.begin(), buf.begin() + n))) return;
    }
  });
  if (!spawned) return std::unexpected(HidExchangeError{Kind::Open, "cannot start the HID reader: " + spawned.error().text()});
  base::Worker reader = std::move(*spawned);

  std::expected<void, HidExchangeError> result = std::unexpected(HidExchangeError{Kind::NoAnswer, {}});
  for (;;) {
    auto got = rx.recv_until(deadline, clock);
    if (!got || got->empty()) break;  // the wait is over, or a read failed
    auto decoded = hid_proto::decode_message(*got);
    if (decoded.message && answer(std::move(*decoded.message))) {
      result = {};
      break;
    }
  }
  reader.request_stop();
  rx.reset();
  // The reader is a thread of ours, not the keyboard: its end is awaited in real time. The interface
  // is closed here unless the reader outlives the bound; then it closes it when it ends.
  reader.join_for(base::real_clock(), kReaderEnd);
  reader = base::Worker{};
  dev.reset();
  return result;
}

}  // namespace dorn::core
