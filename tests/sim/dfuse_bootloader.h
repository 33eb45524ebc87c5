#pragma once
// A DfuSe bootloader on usbfs: the STM32 system bootloader (0483:DF11) or an Emberlok bootloader,
// as USB DFU 1.1 and ST's DfuSe application note (AN3156) describe them.
//
// Descriptors: one interface (class 0xFE, subclass 1, protocol 2: DFU mode), alternate setting 0
// named by string 4 with the memory layout ("@Internal Flash /0x08000000/128*0002Kg": 128 pages of
// 2 KiB, readable, erasable, writable; an Emberlok loader's own pages are readable only), and the
// DFU functional descriptor (will detach, upload, download; wTransferSize 2048; bcdDFUVersion
// 0x011A, which selects the DfuSe dialect).
//
// Requests: DNLOAD with wValue 0 carries a command (0x21 set address pointer, 0x41 erase page or,
// alone, mass erase, 0x92 read unprotect); DNLOAD with wValue >= 2 carries data written at
// (wValue - 2) * 2048 + address pointer; an empty DNLOAD in dfuDNLOAD-IDLE leaves DFU mode. The first
// GETSTATUS after a DNLOAD answers dfuDNBUSY with bwPollTimeout; the operation is done when that time
// has passed on the model's clock, and the next GETSTATUS answers dfuDNLOAD-IDLE, or dfuERROR with the
// failure's bStatus. CLRSTATUS leaves dfuERROR, ABORT returns to dfuIDLE, UPLOAD reads memory.
// Leaving: the GETSTATUS after the empty DNLOAD answers dfuMANIFEST and the device then drops off the
// bus (the rig unplugs it).
//
// Flash: 256 KiB from 0x08000000 in 2 KiB pages; a byte can only be programmed while it is erased
// (0xFF), as on the chip.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "sim/testbed.h"
#include "sim/usbfs_node.h"

namespace sim {

inline constexpr uint32_t kFlashStart = 0x08000000;
inline constexpr uint32_t kFlashSize = 0x40000;
inline constexpr uint32_t kPageSize = 0x800;

// DFU 1.1 states and statuses the model uses.
enum : uint8_t {
  kDfuIdle = 2,
  kDfuDnloadSync = 3,
  kDfuDnbusy = 4,
  kDfuDnloadIdle = 5,
  kDfuManifestSync = 6,
  kDfuManifest = 7,
  kDfuUploadIdle = 9,
  kDfuError = 10,
};
enum : uint8_t {
  kStatusOk = 0x00,
  kErrTarget = 0x01,
  kErrWrite = 0x03,
  kErrErase = 0x04,
  kErrProg = 0x06,
  kErrUnknown = 0x0E,
  kErrStalledPkt = 0x0F,
};

// Faults and timings; every field's default is a well-behaved device.
struct DfuseKnobs {
  uint32_t poll_timeout_ms = 0;       // bwPollTimeout while busy (24 bits)
  bool start_in_error = false;        // starts in dfuERROR (errUNKNOWN)
  bool sticky_error = false;          // CLRSTATUS does not leave dfuERROR
  std::optional<uint32_t> fail_erase;  // erasing this page fails...
  std::optional<uint32_t> fail_write;  // ...or writing a block that touches this page...
  uint8_t fail_status = kErrWrite;     // ...with this bStatus
  bool short_status = false;          // GETSTATUS answers 5 bytes
  bool no_manifest = false;           // the empty DNLOAD is taken but the device never leaves
  std::optional<int> refuse_write;    // the n-th data block (from 1) fails with errWRITE
  int busy_after_erase = 0;           // extra dfuDNBUSY answers after each erase
  bool stuck_busy = false;            // once busy, never done
  std::optional<int> stall_request;   // the n-th DFU request (from 1) stalls
  std::optional<int> silent_request;  // the n-th DFU request (from 1) and all after it go unanswered
  std::optional<int> unplug_at_request;  // the cable is pulled at the n-th DFU request (from 1)
  bool vanish_after_leave = false;    // answers the leave with dfuMANIFEST-SYNC, then drops off the bus
  bool fail_leave = false;            // answers the leave with dfuERROR, errFIRMWARE
};

// One DFU request as the model saw it, with the model's clock.
struct DfuRequest {
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  Bytes data;  // host to device
  base::SteadyTime at;
};

class DfuseBootloader : public UsbModel {
 public:
  // `protected_pages`: pages from the start of the flash that belong to the loader (readable only).
  DfuseBootloader(UsbSpec usb, base::Clock& clock, DfuseKnobs knobs = {}, uint32_t protected_pages = 0);

  std::optional<Bytes> control(const SetupPacket& setup, std::span<const uint8_t> data) override;
  bool silent(const SetupPacket& setup) override;

  Bytes descriptors() const;
  const UsbSpec& usb() const { return usb_; }

  // Test side (any thread).
  Bytes flash() const;
  void set_flash(uint32_t address, const Bytes& bytes);
  std::vector<DfuRequest> requests() const;
  // The address the device would start the application at, once it left DFU mode.
  std::optional<uint32_t> left_to() const;
  // Blocks (real time, bounded) until the device asks to be unplugged (it left DFU mode or its knob
  // pulls the cable); false when `stop()` came first or the time ran out.
  bool wait_for_unplug(std::chrono::milliseconds real_timeout);
  // Blocks (real time, bounded) until the device stopped answering; false when the time ran out.
  bool wait_until_silent(std::chrono::milliseconds real_timeout);
  void stop();

 private:
  std::optional<Bytes> dfu_request(const SetupPacket& setup, std::span<const uint8_t> data);
  Bytes status_reply();
  void finish_operation();  // runs the DNLOAD waiting in dfuDNBUSY
  uint8_t command(const Bytes& cmd);
  uint8_t write_block(uint16_t block, const Bytes& data);
  bool writable(uint32_t address, uint32_t length) const;
  std::optional<Bytes> string_descriptor(uint8_t index) const;

  UsbSpec usb_;
  base::Clock& clock_;
  DfuseKnobs knobs_;
  uint32_t protected_pages_;

  mutable std::mutex mutex_;
  std::condition_variable unplug_cv_;  // unplug_ or silent_ came
  Bytes flash_;
  uint8_t state_;
  uint8_t status_ = kStatusOk;
  uint32_t pointer_ = kFlashStart;
  std::optional<std::pair<uint16_t, Bytes>> pending_;  // the DNLOAD to carry out (wValue, data)
  base::SteadyTime busy_until_{};
  int busy_extra_ = 0;
  int data_blocks_ = 0;
  int dfu_requests_ = 0;
  bool silent_ = false;
  bool unplug_ = false;
  bool leaving_ = false;  // vanish_after_leave: the leave was answered
  bool stopped_ = false;
  std::optional<uint32_t> left_to_;
  std::vector<DfuRequest> log_;
};

// A DfuSe bootloader plugged into the test bed; it drops off the bus when it leaves DFU mode.
class DfuseRig {
 public:
  DfuseRig(Testbed& tb, UsbSpec usb, base::Clock& clock, DfuseKnobs knobs = {}, uint32_t protected_pages = 0);
  ~DfuseRig();
  DfuseBootloader& model() { return model_; }
  UsbfsNode& node() { return node_; }
  // True once the device dropped off the bus.
  bool unplugged() const;
  // When the bootloader has decided to leave the bus, waits (real time, bounded) until it is off.
  // A test drops its USB handle only after this: libusb's uevent listener closes with the handle,
  // and umockdev aborts the process when a listener goes away while it sends the removal.
  void settle();
  // Keeps the device on the bus after the bootloader has decided to leave, until the rig goes away:
  // for a host in another process, whose listener closes as it exits, at a moment no test can wait
  // for (see settle()). Called before the host starts.
  void hold_cable();

 private:
  DfuseBootloader model_;
  UsbfsNode node_;
  mutable std::mutex mutex_;
  std::condition_variable off_bus_;
  bool unplugged_ = false;
  bool held_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

// The bootloaders of the device table: 0483:DF11 and the Emberlok ids, with their loader pages.
struct DfuseSpec {
  uint16_t vid;
  uint16_t pid;
  uint32_t protected_pages;  // the application starts after them
};
inline constexpr DfuseSpec kStm32Dfu{0x0483, 0xDF11, 0};
inline constexpr DfuseSpec kEmberlokStm32{0x2E8B, 0x0791, 4};
inline constexpr DfuseSpec kEmberlokGd32{0x2E8B, 0x1791, 4};
inline constexpr DfuseSpec kEmberlokWireless{0x2E8B, 0x0792, 8};
UsbSpec dfuse_usb(const DfuseSpec& spec, uint8_t devnum = 20, std::vector<uint8_t> ports = {4});

}  // namespace sim
