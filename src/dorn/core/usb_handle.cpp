/*
 * Wraps one opened libusb device as UsbHandle and runs every transfer asynchronously. Each call
 * builds a Flight, a libusb transfer with its buffer. Impl::fly puts the flight in the flying
 * list, submits it, wakes the event thread, and waits on the handle's clock for on_done,
 * cancelling after the time-out. The event thread started by open drives libusb's event handling
 * while flights exist, and ends once close sets stopping and nothing is left. finish copies the
 * result out and frees the flight; Impl::close cancels leftovers, joins the thread, then releases
 * interfaces, the handle and the context.
 */
#include "dorn/core/usb_handle.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/worker.h"

namespace dorn::core {
namespace {

constexpr std::string_view kLog = "dorn_core::usb";
// How long a cancelled transfer may take to come back, and the event thread to end, in real time.
constexpr auto kCancelGrace = std::chrono::seconds(2);
// libusb's event wait per pass while transfers are in flight; completions end it at once.
constexpr timeval kEventSlice{0, 100'000};

// Maps libusb error codes to the nearest errno. Any other code, LIBUSB_ERROR_OTHER included, gives
// 0, which UsbError keeps as having no number.
int errno_of(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO: return EIO;
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_INTERRUPTED: return EINTR;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED: return ENOSYS;
    default: return 0;
  }
}

// One transfer in flight. Owned by its caller, or by the completion callback once the caller gave up
// waiting for a cancelled transfer (`abandoned`).
struct Flight {
  UsbHandle::Impl* owner = nullptr;
  libusb_transfer* transfer = nullptr;
  std::vector<uint8_t> buffer;
  // Set only by on_done under the mutex; waiters test it with the mutex held.
  bool done = false;
  // Written by fly under the mutex and read by on_done in its own locked section. Either fly sees
  // done, or on_done sees abandoned and frees the flight.
  bool abandoned = false;
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actual = 0;
};

// A timed-out transfer maps to Cancelled, the same as one cancelled by fly. Overflow, generic
// errors and any unlisted status map to Fault.
UsbTransferError transfer_error_of(libusb_transfer_status status) {
  using K = UsbTransferError::Kind;
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED: return {K::Cancelled, 0};
    case LIBUSB_TRANSFER_STALL: return {K::Stall, 0};
    case LIBUSB_TRANSFER_NO_DEVICE: return {K::Disconnected, 0};
    case LIBUSB_TRANSFER_OVERFLOW:
    case LIBUSB_TRANSFER_ERROR:
    default: return {K::Fault, 0};
  }
}

}  // namespace

// An empty doing gives libusb's message alone; otherwise the text is "doing: message". For
// example, LIBUSB_ERROR_ACCESS gives errno EACCES.
UsbError usb_error_from_libusb(int code, std::string_view doing) {
  std::string message = doing.empty() ? std::string(libusb_strerror(code))
                                      : std::string(doing) + ": " + libusb_strerror(code);
  return UsbError::from_errno(std::move(message), errno_of(code));
}

// Classifies errors returned by a call such as a submit. A code outside the list becomes Unknown
// with its errno, or with EIO when errno_of finds none.
UsbTransferError transfer_error_from_libusb(int code) {
  using K = UsbTransferError::Kind;
  switch (code) {
    case LIBUSB_ERROR_NO_DEVICE: return {K::Disconnected, 0};
    case LIBUSB_ERROR_PIPE: return {K::Stall, 0};
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_INTERRUPTED: return {K::Cancelled, 0};
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_NOT_SUPPORTED: return {K::InvalidArgument, 0};
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_OVERFLOW: return {K::Fault, 0};
    default: {
      const int e = errno_of(code);
      return {K::Unknown, static_cast<uint32_t>(e ? e : EIO)};
    }
  }
}

struct UsbHandle::Impl {
  base::Clock* clock = nullptr;
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  uint16_t vid = 0;
  uint16_t pid = 0;
  // Interface numbers claimed through this handle, each listed once; close releases them before it
  // closes the handle.
  std::vector<uint8_t> claimed;

  std::mutex mutex;
  std::condition_variable completed;  // a transfer finished
  std::condition_variable work;       // the event thread has something to do
  // Flights submitted and not yet completed; the event thread keeps handling events while this is
  // non-empty.
  std::vector<Flight*> flying;
  bool stopping = false;
  base::Worker events;

  ~Impl() { close(); }

  // Runs on the event thread inside libusb's event handling. It records the result and removes the
  // flight under the mutex, notifies after unlocking, and frees the flight only when fly has
  // already given up on it.
  static void LIBUSB_CALL on_done(libusb_transfer* t) {
    auto* f = static_cast<Flight*>(t->user_data);
    Impl* self = f->owner;
    bool free_it = false;
    {
      std::lock_guard lock(self->mutex);
      f->done = true;
      f->status = t->status;
      f->actual = t->actual_length;
      std::erase(self->flying, f);
      free_it = f->abandoned;
    }
    // notify_all, because several callers can wait on completed at once, each for its own flight.
    self->completed.notify_all();
    if (free_it) {
      libusb_free_transfer(f->transfer);
      delete f;
    }
  }

  // Sleeps on work until a flight exists or stopping is set. The mutex is released while libusb
  // handles events, so on_done can take it. Each pass is capped at kEventSlice, so the emptiness
  // check repeats at least every 100 ms; when stopping, the loop still runs until flying is empty.
  void event_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return !flying.empty() || stopping; });
      if (flying.empty()) return;  // stopping, nothing left to finish
      lock.unlock();
      timeval tv = kEventSlice;
      libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
      lock.lock();
    }
  }

  // Submits, waits for the completion on the clock until `timeout`, cancels after it.
  std::expected<Flight*, UsbTransferError> fly(std::unique_ptr<Flight> f, std::chrono::milliseconds timeout) {
    // The deadline is taken before the submit, so the submit's own time counts against the
    // time-out. The flight joins flying before submission, because on_done may run on the event
    // thread as soon as the transfer is in.
    const auto deadline = clock->now() + timeout;
    f->owner = this;
    f->transfer->user_data = f.get();
    Flight* raw = f.get();
    {
      std::lock_guard lock(mutex);
      flying.push_back(raw);
    }
    // On a failed submit the flight is removed again and its transfer freed; the unique_ptr then
    // frees the Flight.
    if (const int rc = libusb_submit_transfer(raw->transfer); rc != 0) {
      std::lock_guard lock(mutex);
      std::erase(flying, raw);
      libusb_free_transfer(raw->transfer);
      return std::unexpected(transfer_error_from_libusb(rc));
    }
    work.notify_one();
    std::unique_lock lock(mutex);
    // The time-out runs on the injected clock. When it expires, the transfer is cancelled with the
    // mutex released, so on_done is not held up meanwhile.
    if (!clock->wait_until(lock, completed, deadline, [&] { return raw->done; })) {
      lock.unlock();
      libusb_cancel_transfer(raw->transfer);
      lock.lock();
      // The grace wait uses the real clock of the condition variable, not the injected one.
      if (!completed.wait_for(lock, kCancelGrace, [&] { return raw->done; })) {
        // The callback frees it whenever it comes.
        base::warn(kLog, "a cancelled transfer did not come back; left to its callback");
        // Marked under the mutex, after the wait found done false, so the later on_done sees
        // abandoned and frees the flight and its transfer.
        raw->abandoned = true;
        f.release();
        return std::unexpected(UsbTransferError{UsbTransferError::Kind::Cancelled, 0});
      }
    }
    lock.unlock();
    // A transfer that completed after the cancel returns here too; its status, e.g.
    // LIBUSB_TRANSFER_CANCELLED, is left for the caller to judge.
    return f.release();
  }

  // Does nothing once ctx is null. Flights are cancelled from a copy taken under the lock, because
  // on_done erases from flying. libusb_interrupt_event_handler wakes a pending libusb event wait,
  // so the thread rechecks its condition at once.
  void close() {
    if (!ctx) return;
    std::vector<Flight*> left;
    {
      std::lock_guard lock(mutex);
      left = flying;
    }
    for (Flight* f : left) libusb_cancel_transfer(f->transfer);
    bool joined = true;
    if (events.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      work.notify_all();
      libusb_interrupt_event_handler(ctx);
      joined = events.join_for(base::real_clock(), kCancelGrace);
    }
    if (!joined) {
      // Transfers may still complete into this context: leaving it open is the safe choice.
      base::warn(kLog, "the USB event thread did not end; the device stays open");
      // ctx and handle are dropped without being released, so a later close, such as the
      // destructor's, returns at once.
      ctx = nullptr;
      handle = nullptr;
      return;
    }
    if (handle) {
      for (uint8_t n : claimed) libusb_release_interface(handle, n);
      libusb_close(handle);
      handle = nullptr;
    }
    libusb_exit(ctx);
    ctx = nullptr;
  }
};

UsbHandle::UsbHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UsbHandle::UsbHandle(UsbHandle&&) noexcept = default;
UsbHandle& UsbHandle::operator=(UsbHandle&&) noexcept = default;
UsbHandle::~UsbHandle() = default;

// Opens by bus and address in a context of its own. Every failure return destroys impl, whose
// close exits that context.
std::expected<UsbHandle, UsbError> UsbHandle::open(uint8_t bus, uint8_t address, base::Clock& clock) {
  auto impl = std::make_unique<Impl>();
  impl->clock = &clock;
  if (const int rc = libusb_init(&impl->ctx); rc != 0) {
    impl->ctx = nullptr;
    return std::unexpected(usb_error_from_libusb(rc, "cannot start libusb"));
  }
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(impl->ctx, &list);
  if (n < 0) return std::unexpected(usb_error_from_libusb(static_cast<int>(n), "cannot list USB devices"));
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
      found = list[i];
      break;
    }
  }
  // No matching device reports LIBUSB_ERROR_NO_DEVICE. An unreadable descriptor leaves vid and pid
  // at 0, and the device is still opened.
  int rc = LIBUSB_ERROR_NO_DEVICE;
  if (found) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(found, &desc) == 0) {
      impl->vid = desc.idVendor;
      impl->pid = desc.idProduct;
    }
    rc = libusb_open(found, &impl->handle);
  }
  // Freed only after libusb_open, which holds its own reference to the device.
  libusb_free_device_list(list, 1);
  if (rc != 0) {
    impl->handle = nullptr;
    return std::unexpected(usb_error_from_libusb(rc, ""));
  }
  Impl* raw = impl.get();
  // The thread starts only after the device is open. raw stays valid because Impl lives on the
  // heap and moves with the unique_ptr.
  auto worker = base::Worker::spawn("dorn-usb-events", [raw](base::StopToken) { raw->event_loop(); });
  if (!worker) return std::unexpected(UsbError::from_errno("cannot start the USB event thread", worker.error().code));
  impl->events = std::move(*worker);
  return UsbHandle(std::move(impl));
}

uint16_t UsbHandle::vid() const { return impl_->vid; }
uint16_t UsbHandle::pid() const { return impl_->pid; }
base::Clock& UsbHandle::clock() const { return *impl_->clock; }
libusb_device_handle* UsbHandle::raw() const { return impl_->handle; }

std::expected<void, UsbError> UsbHandle::claim_interface(uint8_t number) {
  // With auto-detach set, libusb claims through usbfs's disconnect-and-claim, which detaches any
  // driver but usbfs itself in the same step.
  libusb_set_auto_detach_kernel_driver(impl_->handle, 1);
  if (const int rc = libusb_claim_interface(impl_->handle, number); rc != 0)
    return std::unexpected(usb_error_from_libusb(rc, ""));
  // Each number is recorded once, so repeated claims lead to a single release in close.
  if (std::ranges::find(impl_->claimed, number) == impl_->claimed.end()) impl_->claimed.push_back(number);
  return {};
}

std::expected<void, UsbError> UsbHandle::release_interface(uint8_t number) {
  // The number leaves claimed even when libusb fails to release it.
  std::erase(impl_->claimed, number);
  if (const int rc = libusb_release_interface(impl_->handle, number); rc != 0)
    return std::unexpected(usb_error_from_libusb(rc, ""));
  return {};
}

namespace {

// The buffer holds the setup packet followed by length data bytes; e.g. length 64 gives 72 bytes.
// libusb_fill_control_transfer takes the transfer length from the wLength written just before it.
std::unique_ptr<Flight> control_flight(libusb_device_handle* handle, const ControlRequest& r, size_t length) {
  auto f = std::make_unique<Flight>();
  f->buffer.assign(LIBUSB_CONTROL_SETUP_SIZE + length, 0);
  libusb_fill_control_setup(f->buffer.data(), r.bmRequestType, r.bRequest, r.wValue, r.wIndex,
                            static_cast<uint16_t>(length));
  f->transfer = libusb_alloc_transfer(0);
  // A libusb timeout of 0 means none: the only limit is fly's clock wait and cancel.
  libusb_fill_control_transfer(f->transfer, handle, f->buffer.data(), &UsbHandle::Impl::on_done, nullptr, 0);
  return f;
}

std::unique_ptr<Flight> bulk_flight(libusb_device_handle* handle, uint8_t endpoint, size_t length) {
  auto f = std::make_unique<Flight>();
  f->buffer.assign(length, 0);
  f->transfer = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(f->transfer, handle, endpoint, f->buffer.data(), static_cast<int>(length),
                            &UsbHandle::Impl::on_done, nullptr, 0);
  return f;
}

// The caller's view of a finished flight; frees it.
std::expected<size_t, UsbTransferError> finish(Flight* f, std::span<uint8_t> into, size_t offset) {
  std::unique_ptr<Flight> owned(f);
  const auto status = f->status;
  // A negative actual counts as 0. Data is copied only on completion, starting at offset and at
  // most into.size() bytes, while the returned count is actual even when it is larger.
  const size_t n = static_cast<size_t>(std::max(f->actual, 0));
  if (status == LIBUSB_TRANSFER_COMPLETED && !into.empty())
    std::memcpy(into.data(), f->buffer.data() + offset, std::min(n, into.size()));
  libusb_free_transfer(f->transfer);
  if (status != LIBUSB_TRANSFER_COMPLETED) return std::unexpected(transfer_error_of(status));
  return n;
}

}  // namespace

std::expected<size_t, UsbTransferError> UsbHandle::control_in(const ControlRequest& request, std::span<uint8_t> buffer,
                                                              std::chrono::milliseconds timeout) {
  // wLength is 16 bits, so larger buffers are refused before anything is sent; e.g. 65536 bytes
  // give InvalidArgument.
  if (buffer.size() > 0xFFFF) return std::unexpected(UsbTransferError{UsbTransferError::Kind::InvalidArgument, 0});
  ControlRequest r = request;
  // The direction bit is forced to IN here, and cleared in control_out, whatever the caller's
  // request says.
  r.bmRequestType |= LIBUSB_ENDPOINT_IN;
  auto f = impl_->fly(control_flight(impl_->handle, r, buffer.size()), timeout);
  if (!f) return std::unexpected(f.error());
  return finish(*f, buffer, LIBUSB_CONTROL_SETUP_SIZE);
}

std::expected<size_t, UsbTransferError> UsbHandle::control_out(const ControlRequest& request,
                                                               std::span<const uint8_t> data,
                                                               std::chrono::milliseconds timeout) {
  if (data.size() > 0xFFFF) return std::unexpected(UsbTransferError{UsbTransferError::Kind::InvalidArgument, 0});
  ControlRequest r = request;
  r.bmRequestType &= static_cast<uint8_t>(~LIBUSB_ENDPOINT_IN);
  auto flight = control_flight(impl_->handle, r, data.size());
  if (!data.empty()) std::memcpy(flight->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data.data(), data.size());
  auto f = impl_->fly(std::move(flight), timeout);
  if (!f) return std::unexpected(f.error());
  return finish(*f, {}, 0);
}

std::expected<size_t, UsbTransferError> UsbHandle::bulk_in(uint8_t endpoint, std::span<uint8_t> buffer,
                                                           std::chrono::milliseconds timeout) {
  // The IN bit is forced onto the endpoint, so 0x01 and 0x81 name the same IN endpoint here.
  auto f = impl_->fly(bulk_flight(impl_->handle, endpoint | LIBUSB_ENDPOINT_IN, buffer.size()), timeout);
  if (!f) return std::unexpected(f.error());
  return finish(*f, buffer, 0);
}

// Treats the time-out as a normal end of reading. A flight abandoned after the grace period, or
// one that came back cancelled or timed out, yields true together with the bytes received so far.
std::expected<UsbHandle::BulkRead, UsbTransferError> UsbHandle::bulk_in_until(uint8_t endpoint,
                                                                               std::span<uint8_t> buffer,
                                                                               std::chrono::milliseconds timeout) {
  auto f = impl_->fly(bulk_flight(impl_->handle, endpoint | LIBUSB_ENDPOINT_IN, buffer.size()), timeout);
  if (!f) {
    if (f.error().kind == UsbTransferError::Kind::Cancelled) return BulkRead{0, true};  // left to its callback
    return std::unexpected(f.error());
  }
  const auto status = (*f)->status;
  if (status != LIBUSB_TRANSFER_CANCELLED && status != LIBUSB_TRANSFER_TIMED_OUT) {
    auto n = finish(*f, buffer, 0);
    if (!n) return std::unexpected(n.error());
    return BulkRead{*n, false};
  }
  // Cancelled at the time-out: the bytes that came before the cancel count.
  (*f)->status = LIBUSB_TRANSFER_COMPLETED;
  auto n = finish(*f, buffer, 0);
  return BulkRead{n.value_or(0), true};
}

std::expected<size_t, UsbTransferError> UsbHandle::bulk_out(uint8_t endpoint, std::span<const uint8_t> data,
                                                            std::chrono::milliseconds timeout) {
  // The IN bit is cleared, so the transfer always goes OUT on that endpoint number.
  auto flight = bulk_flight(impl_->handle, static_cast<uint8_t>(endpoint & ~LIBUSB_ENDPOINT_IN), data.size());
  if (!data.empty()) std::memcpy(flight->buffer.data(), data.data(), data.size());
  auto f = impl_->fly(std::move(flight), timeout);
  if (!f) return std::unexpected(f.error());
  return finish(*f, {}, 0);
}

}  // namespace dorn::core
