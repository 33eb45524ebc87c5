/*
 * Simulates a DfuSe bootloader's control endpoint as a DFU state machine over 256 KiB of erasable
 * flash. Each class request to the interface runs under mutex_: silent() decides first whether it
 * goes unanswered, then control() routes it to dfu_request(). A non-empty DNLOAD is only stored,
 * and the later GETSTATUS that finds its busy time passed runs it through command() or
 * write_block(). unplug_, silent_ and stopped_ are shared with test threads through unplug_cv_.
 * DfuseRig runs a watcher thread that pulls the cable only after the answer that asked for it has
 * gone out.
 */
#include "sim/dfuse_bootloader.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {
namespace {

enum : uint8_t { kDetach = 0, kDnload = 1, kUpload = 2, kGetStatus = 3, kClrStatus = 4, kGetState = 5, kAbort = 6 };
constexpr uint16_t kTransferSize = 2048;
constexpr uint8_t kAltNameIndex = 4;

// Little-endian read of four bytes: 00 10 00 08 gives 0x08001000. The top byte is cast to uint32_t
// so shifting it into bit 31 stays unsigned.
uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

UsbSpec dfuse_usb(const DfuseSpec& spec, uint8_t devnum, std::vector<uint8_t> ports) {
  UsbSpec usb;
  usb.vid = spec.vid;
  usb.pid = spec.pid;
  // Only vendor id 0x0483 gets the first pair of strings; every other id gets the second pair.
  usb.product = spec.vid == 0x0483 ? "STM32  BOOTLOADER" : "Emberlok";
  usb.manufacturer = spec.vid == 0x0483 ? "STMicroelectronics" : "Norvik";
  usb.serial = "DFU0001";
  usb.bus = 1;
  usb.devnum = devnum;
  usb.ports = std::move(ports);
  return usb;
}

// The flash starts fully erased (0xFF). start_in_error sets both the state and the status byte at
// once.
DfuseBootloader::DfuseBootloader(UsbSpec usb, base::Clock& clock, DfuseKnobs knobs, uint32_t protected_pages)
    : usb_(std::move(usb)),
      clock_(clock),
      knobs_(knobs),
      protected_pages_(protected_pages),
      flash_(kFlashSize, 0xFF),
      state_(knobs.start_in_error ? kDfuError : kDfuIdle),
      status_(knobs.start_in_error ? kErrUnknown : kStatusOk) {}

Bytes DfuseBootloader::descriptors() const {
  // Functional descriptor with bmAttributes 0x0B, a two-byte detach timeout, wTransferSize split
  // low then high (2048 gives 0x00, 0x08), and bcdDFUVersion 0x011A low byte first.
  const Bytes functional{9, 0x21, 0x0B, 0xFF, 0x00, kTransferSize & 0xFF, kTransferSize >> 8, 0x1A, 0x01};
  // The interface descriptor's iInterface names the memory layout.
  UsbInterface dfu{.number = 0, .alternate = 0, .interface_class = 0xFE, .interface_subclass = 1,
                   .interface_protocol = 2, .endpoints = {}, .extra = functional, .name_index = kAltNameIndex};
  return usb_descriptors(usb_, {dfu});
}

std::optional<Bytes> DfuseBootloader::string_descriptor(uint8_t index) const {
  switch (index) {
    case 0: return usb_language_ids();
    case 1: return usb_string_descriptor(usb_.manufacturer);
    case 2: return usb_string_descriptor(usb_.product);
    case 3: return usb_string_descriptor(usb_.serial.value_or(""));
    case kAltNameIndex: {
      const uint32_t pages = kFlashSize / kPageSize;
      // With 4 protected pages there are 0x40000 / 0x800 = 128 pages, giving "04*002Ka,124*002Kg".
      // With none it gives "128*0002Kg".
      std::string layout = protected_pages_
                               ? fmt::format("@Internal Flash  /0x08000000/{:02}*002Ka,{:03}*002Kg", protected_pages_,
                                             pages - protected_pages_)
                               : fmt::format("@Internal Flash  /0x08000000/{:03}*0002Kg", pages);
      return usb_string_descriptor(layout);
    }
    default: return std::nullopt;
  }
}

bool DfuseBootloader::silent(const SetupPacket& setup) {
  std::lock_guard lock(mutex_);
  // Once either flag is set, every later request goes unanswered, class request or not.
  if (silent_ || unplug_) return true;
  if ((setup.bmRequestType & 0x60) != 0x20) return false;  // only class requests count
  // The number this request would get, since dfu_requests_ only grows in dfu_request. When both
  // knobs name the same number, the cable pull is checked first and wins.
  const int n = dfu_requests_ + 1;
  if (knobs_.unplug_at_request == n) {
    unplug_ = true;  // no answer; the rig pulls the cable
    unplug_cv_.notify_all();
    return true;
  }
  if (knobs_.silent_request == n) {
    silent_ = true;
    unplug_cv_.notify_all();
    return true;
  }
  // leaving_ is set by the GETSTATUS that answered the leave with vanish_after_leave, so the next
  // class request finds the device gone.
  if (leaving_) {
    unplug_ = true;
    unplug_cv_.notify_all();
    return true;
  }
  return false;
}

std::optional<Bytes> DfuseBootloader::control(const SetupPacket& setup, std::span<const uint8_t> data) {
  if (setup.bmRequestType == 0x80 && setup.bRequest == 6) {  // GET_DESCRIPTOR
    if ((setup.wValue >> 8) == 3) return string_descriptor(static_cast<uint8_t>(setup.wValue));
    return std::nullopt;
  }
  // Only class requests addressed to an interface reach the state machine. mutex_ is held for its
  // whole run.
  if ((setup.bmRequestType & 0x60) != 0x20 || (setup.bmRequestType & 0x1F) != 1) return std::nullopt;
  std::lock_guard lock(mutex_);
  return dfu_request(setup, data);
}

std::optional<Bytes> DfuseBootloader::dfu_request(const SetupPacket& setup, std::span<const uint8_t> data) {
  ++dfu_requests_;
  // Logged before the stall knob is checked, so a stalled request still shows in requests().
  log_.push_back({setup.bRequest, setup.wValue, Bytes(data.begin(), data.end()), clock_.now()});
  if (knobs_.stall_request == dfu_requests_) return std::nullopt;
  const auto fail = [&](uint8_t status) -> std::optional<Bytes> {
    state_ = kDfuError;
    status_ = status;
    return std::nullopt;  // the request itself stalls
  };
  switch (setup.bRequest) {
    case kGetStatus: {
      // The first GETSTATUS after a DNLOAD only starts the busy time on the model clock. A later
      // one runs the stored operation once that time has passed. busy_extra_ set by an erase
      // re-arms the busy time for the DNLOAD that follows the erase.
      if (state_ == kDfuDnloadSync) {
        state_ = kDfuDnbusy;
        busy_until_ = clock_.now() + std::chrono::milliseconds(knobs_.poll_timeout_ms);
      } else if (state_ == kDfuDnbusy && !knobs_.stuck_busy && clock_.now() >= busy_until_) {
        if (busy_extra_ > 0) {
          --busy_extra_;
          busy_until_ = clock_.now() + std::chrono::milliseconds(knobs_.poll_timeout_ms);
        } else {
          finish_operation();
        }
      } else if (state_ == kDfuManifestSync && knobs_.fail_leave) {
        state_ = kDfuError;
        status_ = 0x0A;  // errFIRMWARE: it cannot return to its application
      } else if (state_ == kDfuManifestSync && knobs_.vanish_after_leave) {
        leaving_ = true;
      } else if (state_ == kDfuManifestSync && !knobs_.no_manifest) {
        state_ = kDfuManifest;
        unplug_ = true;  // it starts the application: gone from the bus once this answer is out
        unplug_cv_.notify_all();
      }
      // Built after the state change, so the reply reports the new state. short_status cuts off
      // the last byte.
      Bytes reply = status_reply();
      if (knobs_.short_status) reply.resize(5);
      return reply;
    }
    case kGetState:
      return Bytes{state_};
    case kClrStatus:
      if (state_ == kDfuError && !knobs_.sticky_error) {
        state_ = kDfuIdle;
        status_ = kStatusOk;
      }
      return Bytes{};
    case kAbort:
      // From any other state ABORT is answered but changes nothing.
      if (state_ == kDfuIdle || state_ == kDfuDnloadIdle || state_ == kDfuUploadIdle) state_ = kDfuIdle;
      return Bytes{};
    case kDetach:
      return Bytes{};
    case kDnload: {
      if (state_ != kDfuIdle && state_ != kDfuDnloadIdle) return fail(kErrStalledPkt);
      if (data.empty()) {
        if (state_ != kDfuDnloadIdle) return fail(kErrStalledPkt);
        // The leave records the current address pointer as the start address that left_to()
        // reports.
        state_ = kDfuManifestSync;
        left_to_ = pointer_;
        return Bytes{};
      }
      pending_ = {setup.wValue, Bytes(data.begin(), data.end())};
      state_ = kDfuDnloadSync;
      return Bytes{};
    }
    case kUpload: {
      if (state_ != kDfuIdle && state_ != kDfuUploadIdle) return fail(kErrStalledPkt);
      state_ = kDfuUploadIdle;
      if (setup.wValue == 0) return Bytes{0x00, 0x21, 0x41, 0x92};  // the commands it knows
      if (setup.wValue == 1) return fail(kErrStalledPkt);
      // For example, wValue 3 with the pointer at 0x08000000 reads from 0x08000800. Protected
      // pages can still be read.
      const uint64_t address = uint64_t{setup.wValue - 2u} * kTransferSize + pointer_;
      if (address < kFlashStart || address + setup.wLength > kFlashStart + kFlashSize) return fail(kErrTarget);
      const auto at = flash_.begin() + static_cast<long>(address - kFlashStart);
      return Bytes(at, at + setup.wLength);
    }
    default:
      return fail(kErrStalledPkt);
  }
}

Bytes DfuseBootloader::status_reply() {
  // bwPollTimeout is sent as 24 bits, low byte first, and is only non-zero while busy or
  // manifesting. The last byte is iString 0.
  const uint32_t poll = state_ == kDfuDnbusy || state_ == kDfuManifest ? knobs_.poll_timeout_ms : 0;
  return {status_, static_cast<uint8_t>(poll), static_cast<uint8_t>(poll >> 8), static_cast<uint8_t>(poll >> 16), state_,
          0};
}

void DfuseBootloader::finish_operation() {
  // pending_ is always set here: dfuDNBUSY is only reached from dfuDNLOAD-SYNC, which only a
  // non-empty DNLOAD enters after storing it.
  auto [block, data] = std::move(*pending_);
  pending_.reset();
  const uint8_t result = block == 0 ? command(data) : block == 1 ? static_cast<uint8_t>(kErrStalledPkt) : write_block(block, data);
  state_ = result == kStatusOk ? kDfuDnloadIdle : kDfuError;
  status_ = result;
}

bool DfuseBootloader::writable(uint32_t address, uint32_t length) const {
  // Anything below the protected pages is refused; with 4 pages the first writable address is
  // 0x08002000. The upper bound is computed in 64 bits so address plus length cannot wrap.
  if (address < kFlashStart + protected_pages_ * kPageSize) return false;
  return address >= kFlashStart && uint64_t{address} + length <= uint64_t{kFlashStart} + kFlashSize;
}

uint8_t DfuseBootloader::command(const Bytes& cmd) {
  // cmd is never empty, because an empty DNLOAD never becomes pending.
  const uint8_t code = cmd[0];
  if (code == 0x21 && cmd.size() == 5) {
    pointer_ = le32(cmd, 1);
    return kStatusOk;
  }
  if (code == 0x41 && cmd.size() == 1) {  // mass erase: everything the loader does not protect
    std::fill(flash_.begin() + protected_pages_ * kPageSize, flash_.end(), 0xFF);
    return kStatusOk;
  }
  if (code == 0x41 && cmd.size() == 5) {
    // The address is rounded down to its page: 0x08001234 erases 0x08001000. fail_erase is
    // compared with that page address.
    const uint32_t page = le32(cmd, 1) & ~(kPageSize - 1);
    if (!writable(page, kPageSize)) return kErrTarget;
    if (knobs_.fail_erase == page) return knobs_.fail_status;
    std::fill_n(flash_.begin() + (page - kFlashStart), kPageSize, 0xFF);
    busy_extra_ = knobs_.busy_after_erase;
    return kStatusOk;
  }
  // Read unprotect is accepted and changes nothing.
  if (code == 0x92) return kStatusOk;
  return kErrStalledPkt;
}

uint8_t DfuseBootloader::write_block(uint16_t block, const Bytes& data) {
  // Counts every data block, including those refused below, so refuse_write numbers blocks as the
  // host sent them.
  ++data_blocks_;
  const uint64_t address = uint64_t{block - 2u} * kTransferSize + pointer_;
  if (address > 0xFFFFFFFF || !writable(static_cast<uint32_t>(address), static_cast<uint32_t>(data.size())))
    return kErrTarget;
  if (knobs_.refuse_write == data_blocks_) return kErrWrite;
  const uint32_t first = static_cast<uint32_t>(address) & ~(kPageSize - 1);
  // Checks every page the block touches: 32 bytes at 0x080007F0 check pages 0x08000000 and
  // 0x08000800.
  for (uint32_t page = first; page < address + data.size(); page += kPageSize)
    if (knobs_.fail_write == page) return knobs_.fail_status;
  auto at = flash_.begin() + static_cast<long>(address - kFlashStart);
  // Flash cells only go from 1 to 0 without an erase.
  if (!std::all_of(at, at + static_cast<long>(data.size()), [](uint8_t b) { return b == 0xFF; })) return kErrProg;
  std::copy(data.begin(), data.end(), at);
  return kStatusOk;
}

Bytes DfuseBootloader::flash() const {
  std::lock_guard lock(mutex_);
  return flash_;
}

void DfuseBootloader::set_flash(uint32_t address, const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  // Writes directly, with neither the erased-byte check nor the protection check, so a test can
  // preload the flash.
  std::copy(bytes.begin(), bytes.end(), flash_.begin() + (address - kFlashStart));
}

std::vector<DfuRequest> DfuseBootloader::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::optional<uint32_t> DfuseBootloader::left_to() const {
  std::lock_guard lock(mutex_);
  // Only the normal manifest reaches dfuMANIFEST, so the fail_leave, vanish_after_leave and
  // no_manifest paths report nothing.
  if (state_ != kDfuManifest) return std::nullopt;
  return left_to_;
}

bool DfuseBootloader::wait_for_unplug(std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mutex_);
  unplug_cv_.wait_for(lock, real_timeout, [&] { return unplug_ || stopped_; });
  // stop() wins even when an unplug was also asked for, so the watcher does not pull the cable
  // during teardown.
  return unplug_ && !stopped_;
}

bool DfuseBootloader::wait_until_silent(std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mutex_);
  // Waits only for silent_, not for unplug_.
  return unplug_cv_.wait_for(lock, real_timeout, [&] { return silent_; });
}

void DfuseBootloader::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  unplug_cv_.notify_all();
}

DfuseRig::DfuseRig(Testbed& tb, UsbSpec usb, base::Clock& clock, DfuseKnobs knobs, uint32_t protected_pages)
    : model_(usb, clock, knobs, protected_pages), node_(tb, usb, model_.descriptors(), model_) {
  watcher_ = std::thread([this] {
    // The answer that announced the leave goes out before the cable is pulled: the model asks from
    // inside the request, the unplug happens here.
    if (!model_.wait_for_unplug(std::chrono::minutes(10))) return;
    {
      std::unique_lock lock(mutex_);
      // While the cable is held, the unplug waits for the destructor's stopping_ and then still
      // happens.
      off_bus_.wait(lock, [&] { return !held_ || stopping_; });
    }
    node_.unplug();
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    off_bus_.notify_all();
  });
}

DfuseRig::~DfuseRig() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set before stop() so the watcher wakes from whichever wait it is in. The join
    // comes before any member goes away.
    stopping_ = true;
    off_bus_.notify_all();
  }
  model_.stop();
  watcher_.join();
}

void DfuseRig::hold_cable() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

bool DfuseRig::unplugged() const {
  std::lock_guard lock(mutex_);
  return unplugged_;
}

void DfuseRig::settle() {
  // A zero timeout only checks whether the bootloader asked to leave.
  if (!model_.wait_for_unplug(std::chrono::milliseconds(0))) return;
  std::unique_lock lock(mutex_);
  off_bus_.wait_for(lock, std::chrono::seconds(10), [&] { return unplugged_; });
}

}  // namespace sim
