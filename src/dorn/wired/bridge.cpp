/*
 * Opens the Emberlok bridge over USB and carries every exchange with it: vendor control requests
 * with retries, bulk writes of framed data messages, and bulk reads polled in short slices. Every
 * copy of a Bridge shares one Shared record holding the USB handle, the endpoint addresses, the
 * retry policy, the cancel handle and the bus lock. Every request, write and read slice takes the
 * bus lock, so only one transfer is on the bus at a time. Requests, writes and read slices are
 * refused once the cancel handle refuses, which depends on the cancel flag and the finishing flag
 * set by set_finishing.
 */
#include "dorn/wired/bridge.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/log.h"
#include "dorn/core/device_table.h"
#include "dorn/core/usb_find.h"
#include "dorn/core/usb_handle.h"
#include "dorn/wired/pipe.h"

namespace dorn::wired {

namespace {

// The bus lock: one transfer on the bus at a time. It counts the threads waiting for it, so a test
// can tell that a request is held back rather than guess from timing.
class BusLock {
 public:
  // Announces the new waiter before it blocks, so that wait_for_waiters wakes and sees the count
  // rise.
  void lock() {
    std::unique_lock l(mutex_);
    if (held_) {
      ++waiting_;
      changed_.notify_all();
      // notify_all wakes the other threads too, so each waiter checks held_ again and sleeps once
      // more if someone else took the lock first.
      changed_.wait(l, [&] { return !held_; });
      --waiting_;
    }
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(mutex_);
      held_ = false;
    }
    // Notifies after the mutex is released, which lets the woken waiters take it at once.
    changed_.notify_all();
  }
  size_t waiters() const {
    std::lock_guard l(mutex_);
    return waiting_;
  }
  // Waits on real time, not the bridge's clock, for at least `n` threads to be blocked in lock. It
  // returns false on time-out.
  bool wait_for_waiters(size_t n, std::chrono::milliseconds real_timeout) const {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, real_timeout, [&] { return waiting_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  size_t waiting_ = 0;
};

}  // namespace

// Shared by every copy of a Bridge; the endpoint addresses and the packet size are filled in once
// by open.
struct Bridge::Shared {
  explicit Shared(core::UsbHandle h) : usb(std::move(h)) {}
  BusLock bus;
  core::UsbHandle usb;
  uint8_t ep_in = 0;
  uint8_t ep_out = 0;
  // 64 is used whenever the IN endpoint reports a max packet size of 0.
  uint16_t in_packet = 64;
  RetryPolicy policy;
  CancelHandle cancel;
};

namespace {

constexpr std::string_view kLog = "dorn_wired::emberlok";
constexpr uint8_t kVendorIn = 0xC1;   // vendor, interface recipient, device to host
constexpr uint8_t kVendorOut = 0x41;  // vendor, interface recipient, host to device

WiredError open_error(const core::UsbError& e) {
  // Codes 1 and 13 count as a refused permission as well as the PermissionDenied kind.
  if (e.kind == core::UsbError::Kind::PermissionDenied || e.code == 1 || e.code == 13)
    return WiredError::AccessDenied{e.text()};
  return WiredError::Usb{e.text()};
}

WiredError request_error(uint8_t code, const core::UsbTransferError& e) {
  using K = core::UsbTransferError::Kind;
  // A stall carries only the request code; a fault keeps its text as well.
  if (e.kind == K::Stall) return WiredError::Stalled{code};
  if (e.kind == K::Fault) return WiredError::Faulted{code, e.text()};
  return WiredError::Request{code, e.text()};
}

}  // namespace

std::expected<Bridge, WiredError> Bridge::open(base::Clock& clock) {
  const auto& bridge = core::wireless_emberlok();
  auto found = core::find_usb_devices(bridge.vid, bridge.pid);
  if (!found) return std::unexpected(WiredError::Usb{found.error().text()});
  // No bridge on the bus at all is reported as NoBootloader, not as a USB failure.
  if (found->empty()) return std::unexpected(WiredError::NoBootloader{});
  // When several bridges are present, the first one found is used.
  const auto at = found->front();

  auto usb = core::UsbHandle::open(at.bus, at.address, clock);
  if (!usb) return std::unexpected(open_error(usb.error()));
  // Only the open tells a refused permission; a claim the system refuses is a USB failure.
  if (auto claimed = usb->claim_interface(kBridgeInterface); !claimed)
    return std::unexpected(WiredError::Usb{claimed.error().text()});

  auto endpoints = core::interface_endpoints(*usb, kBridgeInterface);
  if (!endpoints) return std::unexpected(WiredError::Usb{endpoints.error().text()});
  // The endpoint lookup can succeed and still find no interface descriptor, which is reported as
  // its own failure.
  if (!*endpoints) return std::unexpected(WiredError::Usb{fmt::format("interface {} has no descriptor", kBridgeInterface)});
  const auto& eps = **endpoints;
  const auto in = std::ranges::find_if(eps, [](const auto& e) { return e.is_bulk() && e.is_in(); });
  const auto out = std::ranges::find_if(eps, [](const auto& e) { return e.is_bulk() && !e.is_in(); });
  // Both a bulk IN and a bulk OUT endpoint are needed. The error lists every address found, for
  // example "[81, 03]".
  if (in == eps.end() || out == eps.end()) {
    std::vector<std::string> addresses;
    for (const auto& e : eps) addresses.push_back(fmt::format("{:02x}", e.address));
    return std::unexpected(WiredError::Usb{
        fmt::format("interface {} has no bulk pair: [{}]", kBridgeInterface, fmt::join(addresses, ", "))});
  }
  auto s = std::make_shared<Shared>(std::move(*usb));
  s->ep_in = in->address;
  s->ep_out = out->address;
  s->in_packet = in->max_packet ? in->max_packet : 64;
  s->policy = RetryPolicy{};
  return Bridge(std::move(s));
}

void Bridge::attach_cancel(std::shared_ptr<std::atomic<bool>> cancel) {
  s_->cancel.cancel = std::move(cancel);
  // A newly attached cancel flag always starts outside the finishing phase.
  s_->cancel.finishing->store(false);
}

void Bridge::set_finishing() { s_->cancel.finishing->store(true); }
const CancelHandle& Bridge::cancel_handle() const { return s_->cancel; }
base::Clock& Bridge::clock() const { return s_->usb.clock(); }
size_t Bridge::lock_waiters() const { return s_->bus.waiters(); }
bool Bridge::wait_for_lock_waiters(size_t n, std::chrono::milliseconds real_timeout) const {
  return s_->bus.wait_for_waiters(n, real_timeout);
}

// One vendor request with the retry loop: stalls are sent again up to the stall limit, faults of IN
// requests up to the fault limit, with a back-off that doubles from 2 ms. The lock stays held
// across the sleeps so nothing else reaches the bus in between.
std::expected<size_t, WiredError> Bridge::request(uint8_t code, bool in, uint16_t value, std::span<uint8_t> data) {
  // Checked before taking the bus lock, so a cancelled request never waits for the bus.
  if (s_->cancel.refuses()) return std::unexpected(WiredError::cancelled());
  std::lock_guard lock(s_->bus);
  base::Clock& clock = s_->usb.clock();
  const RetryPolicy& policy = s_->policy;
  const core::ControlRequest setup{in ? kVendorIn : kVendorOut, code, value, kBridgeInterface};
  auto send = [&] {
    return in ? s_->usb.control_in(setup, data, kControlTimeout) : s_->usb.control_out(setup, data, kControlTimeout);
  };
  // With both limits below 2 there is nothing to retry, and the request is sent exactly once.
  const unsigned allowed = std::max(policy.stall_limit, policy.fault_limit);
  if (allowed < 2) {
    auto once = send();
    if (!once) return std::unexpected(request_error(code, once.error()));
    return *once;
  }
  const auto start = clock.now();
  auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(policy.backoff);
  for (unsigned n = 1;; ++n) {
    auto r = send();
    if (r) return *r;
    const auto kind = r.error().kind;
    const bool stall = kind == core::UsbTransferError::Kind::Stall;
    // Faults are retried only on IN requests; an OUT request that faults fails on the first
    // attempt.
    const bool fault = in && kind == core::UsbTransferError::Kind::Fault;
    const unsigned limit = stall ? policy.stall_limit : policy.fault_limit;
    // Example with a stall limit of 3: three sends and two sleeps, one of the back-off and then
    // twice it, and the third stall is returned. `allowed` caps the attempts even for the larger
    // limit.
    if ((!stall && !fault) || n >= limit || n >= allowed) return std::unexpected(request_error(code, r.error()));
    base::debug(kLog, "vendor request {:#04x} {} on attempt {} of {}, {} after the first; submitting it again in {}",
                code, stall ? "stalled" : "faulted", n, limit, base::debug(clock.now() - start), base::debug(backoff));
    clock.sleep_for(backoff);
    // The doubling is clamped so the duration cannot overflow.
    backoff = backoff > std::chrono::nanoseconds::max() / 2 ? std::chrono::nanoseconds::max() : backoff * 2;
  }
}

std::expected<std::vector<uint8_t>, WiredError> Bridge::control_in(uint8_t request_code, uint16_t length) {
  std::vector<uint8_t> buffer(length);
  auto n = request(request_code, true, 0, buffer);
  if (!n) return std::unexpected(n.error());
  // The buffer is trimmed to the bytes actually received, so a short reply gives a shorter vector.
  buffer.resize(std::min<size_t>(*n, buffer.size()));
  return buffer;
}

std::expected<void, WiredError> Bridge::control_out(uint8_t request_code, uint16_t value) {
  // An OUT request carries only its value; there is no data stage.
  auto n = request(request_code, false, value, {});
  if (!n) return std::unexpected(n.error());
  return {};
}

std::expected<void, WiredError> Bridge::confirm(Half half, ConfirmMode mode, std::span<const uint8_t> hash) {
  // Only the first kHashSize bytes are sent; a longer hash is cut, and a shorter one is refused
  // before any request.
  if (hash.size() < kHashSize) return std::unexpected(WiredError::ShortHash{hash.size()});
  base::debug(kLog, "CONFIRM {} {}", to_string(half), to_string(mode));
  std::vector<uint8_t> data(hash.begin(), hash.begin() + kHashSize);
  // The mode goes in the high byte and the half plus one in the low byte. For example, mode 2 with
  // half 0 gives 0x0201.
  const auto value = static_cast<uint16_t>((static_cast<uint16_t>(mode) << 8) | (static_cast<uint16_t>(half) + 1));
  auto n = request(code(Request::Confirm), false, value, data);
  if (!n) return std::unexpected(n.error());
  return {};
}

std::expected<Status, WiredError> Bridge::read_status() {
  auto reply = control_in(code(Request::Status), kStatusSize);
  if (!reply) return std::unexpected(reply.error());
  // A decode failure is returned as this call's error and is not traced.
  auto status = decode_status(*reply);
  if (status) base::trace(kLog, "STATUS {}", status->debug());
  return status;
}

std::expected<ConfirmResult, WiredError> Bridge::read_confirm_result() {
  auto reply = control_in(code(Request::ConfirmResult), kConfirmResultSize);
  if (!reply) return std::unexpected(reply.error());
  auto result = decode_confirm_result(*reply);
  if (result) base::trace(kLog, "CONFIRM_RESULT {}", result->debug());
  return result;
}

std::expected<BridgeVersion, WiredError> Bridge::read_version() {
  auto reply = control_in(code(Request::Version), kVersionSize);
  if (!reply) return std::unexpected(reply.error());
  return decode_version(*reply);
}

std::expected<void, WiredError> Bridge::write_message(std::span<const uint8_t> message) {
  // Checked before the bus lock, as in request.
  if (s_->cancel.refuses()) return std::unexpected(WiredError::cancelled());
  std::lock_guard lock(s_->bus);
  auto r = s_->usb.bulk_out(s_->ep_out, message, kWriteLimit);
  if (r) return {};
  // A cancelled bulk transfer means the write did not finish within kWriteLimit, so it is reported
  // as WriteStalled.
  if (r.error().kind == core::UsbTransferError::Kind::Cancelled) return std::unexpected(WiredError::WriteStalled{kWriteLimit});
  return std::unexpected(WiredError::Usb{r.error().text()});
}

std::expected<void, WiredError> Bridge::send_to_target(BridgeTarget target, std::span<const uint8_t> payload) {
  base::trace(kLog, "-> {} {} bytes: {}", to_string(target), payload.size(), printable(payload));
  // The size check comes before the write, so an oversize payload sends nothing.
  if (payload.size() > kMaxPayload) return std::unexpected(WiredError::Pipe{PipeError::PayloadTooLong{payload.size()}});
  return write_message(data_message(target, payload));
}

std::expected<void, WiredError> Bridge::send_transmission(BridgeTarget target,
                                                          std::span<const std::vector<uint8_t>> payloads) {
  // Every payload becomes a data message and they are joined with the target's end message into
  // one bulk write. An oversize payload anywhere fails the call before anything is sent.
  std::vector<uint8_t> transfer;
  for (const auto& payload : payloads) {
    base::trace(kLog, "-> {} {} bytes: {}", to_string(target), payload.size(), printable(payload));
    if (payload.size() > kMaxPayload) return std::unexpected(WiredError::Pipe{PipeError::PayloadTooLong{payload.size()}});
    const auto message = data_message(target, payload);
    transfer.insert(transfer.end(), message.begin(), message.end());
  }
  const auto end = target_message(target);
  transfer.insert(transfer.end(), end.begin(), end.end());
  return write_message(transfer);
}

// Polls the bulk IN endpoint in slices of at most 250 ms so the cancel flag and the caller's
// deadline are seen promptly, and other users get the bus between slices.
std::expected<std::vector<uint8_t>, WiredError> Bridge::read_message(std::chrono::milliseconds timeout) {
  base::Clock& clock = s_->usb.clock();
  const auto deadline = base::deadline_after(clock.now(), timeout);
  for (;;) {
    if (s_->cancel.refuses()) return std::unexpected(WiredError::cancelled());
    // The time left is rounded up to whole milliseconds, so less than 1 ms left still gives a 1 ms
    // slice and never a zero one.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - clock.now(), base::SteadyTime::duration::zero()));
    const auto slice = std::min<std::chrono::milliseconds>(left, kReadSlice);
    // Room for 16 packets, so a reply of up to 16 packets comes back in one read.
    std::vector<uint8_t> buffer(16 * size_t{s_->in_packet});
    std::expected<core::UsbHandle::BulkRead, core::UsbTransferError> r;
    {
      // The bus lock is held only for the slice, and other requests get the bus between slices.
      std::lock_guard lock(s_->bus);
      r = s_->usb.bulk_in_until(s_->ep_in, buffer, slice);
    }
    if (!r) return std::unexpected(WiredError::Usb{r.error().text()});
    if (r->length > 0) {
      buffer.resize(r->length);
      base::trace(kLog, "<- {} bytes: {}", buffer.size(), printable(buffer));
      return buffer;
    }
    // Returns an empty vector when the read ended without data before its slice ran out, or when
    // the last slice ran to the deadline. Otherwise it polls again.
    if (!r->timed_out || slice == left) return std::vector<uint8_t>{};
  }
}

}  // namespace dorn::wired
