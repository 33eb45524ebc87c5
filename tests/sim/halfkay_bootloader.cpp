/*
 * Models the HalfKay bootloader, with all state under one mutex. A report first goes through
 * refusal, which counts it and logs it if refused. Then arrive erases the application area on the
 * first block, and either takes the report at once or parks it in held_ while the device is busy.
 * The transport then hands over its transfer's end through hold_output; the worker sleeps on the
 * model's clock until free_at_, takes the report and calls done. A restart sets unplug_, which
 * HalfkayRig's watcher turns into node disconnect and device removal, and stop() fails any held
 * transfer.
 */
#include "sim/halfkay_bootloader.h"

#include <algorithm>
#include <cerrno>

namespace sim {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBlock = 128;
constexpr auto kEraseTime = 2s;
// free_at_ moves this far past each programmed block, so a report arriving within it is held.
constexpr auto kBlockTime = 5ms;

}  // namespace

// The manufacturer string is left empty; bus is fixed at 1, while devnum and the port path come
// from the caller.
UsbSpec halfkay_usb(uint8_t devnum, std::vector<uint8_t> ports) {
  UsbSpec usb;
  usb.vid = 0x16C0;
  usb.pid = 0x0478;
  usb.product = "HalfKay";
  usb.manufacturer = "";
  usb.bus = 1;
  usb.devnum = devnum;
  usb.ports = std::move(ports);
  return usb;
}

HalfkayBootloader::HalfkayBootloader(base::Clock& clock, HalfkayKnobs knobs)
    : clock_(clock), knobs_(std::move(knobs)), flash_(kHalfkayFlashSize, 0xFF) {
  // The bootloader's own code sits at the top.
  std::fill(flash_.begin() + kHalfkayLoaderStart, flash_.end(), 0x4B);
  // Started last, once flash_ is filled; it blocks on work_cv_ until a held report has its done,
  // or stop().
  worker_ = std::thread([this] { work(); });
}

const Bytes& HalfkayBootloader::report_descriptor() {
  // Vendor page 0xFF9C: one output report of 130 bytes without report id.
  static const Bytes d{0x06, 0x9C, 0xFF, 0x09, 0x24, 0xA1, 0x01, 0x75, 0x08, 0x15, 0x00, 0x26,
                       0xFF, 0x00, 0x96, 0x82, 0x00, 0x09, 0x24, 0x91, 0x02, 0xC0};
  return d;
}

HalfkayBootloader::~HalfkayBootloader() { stop(); }

Bytes HalfkayBootloader::descriptors(const UsbSpec& usb) {
  // The HID class descriptor (HID 1.11, one report descriptor) and the interrupt IN endpoint every
  // HID interface has; the reports themselves go over the control endpoint.
  const size_t n = report_descriptor().size();
  // The last two bytes give the report descriptor's length little-endian: its 22 bytes give 0x16,
  // 0x00.
  const Bytes hid{9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  const UsbInterface interface{.number = 0,
                               .alternate = 0,
                               .interface_class = 3,
                               .interface_subclass = 0,
                               .interface_protocol = 0,
                               .endpoints = {{.address = 0x81, .attributes = 3, .max_packet = 64}},
                               .extra = hid,
                               .name_index = 0};
  return usb_descriptors(usb, {interface});
}

void HalfkayBootloader::opened() {
  std::lock_guard lock(mutex_);
  ++opens_;
}

// Every report is counted, refused ones too, so knob numbers match the host's n-th write; a
// refused report is logged with at equal to done_at and taken false. The size check comes before
// the address checks, so even 0xFFFF needs 130 bytes. An address must be a multiple of 128 below
// 0x7E00: 0x0080 passes, 0x0081 and 0x7E00 get EPIPE.
std::optional<int> HalfkayBootloader::refusal(std::span<const uint8_t> r) {
  const int n = ++count_;
  const uint16_t address = r.size() >= 2 ? static_cast<uint16_t>(r[0] | r[1] << 8) : 0;
  const auto refuse = [&](int err) -> std::optional<int> {
    const auto now = clock_.now();
    log_.push_back({address, Bytes(r.begin(), r.end()), now, now, false});
    return err;
  };
  if (unplug_) return refuse(EIO);
  // From this report on, every report gets EIO, and wait_for_unplug wakes the rig's watcher.
  if (knobs_.unplug_at_report == n) {
    unplug_ = true;
    cv_.notify_all();
    return refuse(EIO);
  }
  if (std::ranges::find(knobs_.refuse_reports, n) != knobs_.refuse_reports.end()) return refuse(EPIPE);
  if (r.size() < 2 + kBlock) return refuse(EPIPE);
  if (address == 0xFFFF) return knobs_.refuse_restart ? refuse(EPIPE) : std::nullopt;
  if (address >= kHalfkayLoaderStart || address % kBlock) return refuse(EPIPE);
  return std::nullopt;
}

// Runs only after refusal passed, so r holds at least 130 bytes. Example: the first block at t=0
// erases, setting free_at_ to 2 s, so it is held; the worker takes it at 2 s, making free_at_
// 2.005 s, and a block at 2.001 s is held until then. A restart before any block erases nothing.
void HalfkayBootloader::arrive(std::span<const uint8_t> r) {
  const auto now = clock_.now();
  const bool restart = r[0] == 0xFF && r[1] == 0xFF;
  if (!restart && !erased_) {
    std::fill_n(flash_.begin(), kHalfkayLoaderStart, 0xFF);
    erased_ = true;
    free_at_ = now + kEraseTime;
  }
  if (now < free_at_) {
    held_ = Held{Bytes(r.begin(), r.end()), now, {}};
    return;
  }
  take(Bytes(r.begin(), r.end()), now);
  // Taken at once, the restart leaves the bus now; a held one leaves only after its done in
  // work().
  if (restart) {
    unplug_ = true;
    cv_.notify_all();
  }
}

// at is the arrival time and done_at is now, so for a held report the difference is its wait.
void HalfkayBootloader::take(const Bytes& r, base::SteadyTime at) {
  const auto now = clock_.now();
  const uint16_t address = static_cast<uint16_t>(r[0] | r[1] << 8);
  log_.push_back({address, r, at, now, true});
  if (address == 0xFFFF) {
    restarted_ = true;
    return;
  }
  std::copy_n(r.begin() + 2, kBlock, flash_.begin() + address);
  free_at_ = now + kBlockTime;
}

void HalfkayBootloader::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Waiting for done, not only held_, keeps the report from being taken before the transport can
    // end its transfer.
    work_cv_.wait(lock, [&] { return stopped_ || (held_ && held_->done); });
    if (stopped_) return;
    // The device's own time passes: the erase, or the programming of the block before.
    const auto until = free_at_;
    // The lock is dropped while sleeping so reports, tests and stop() can proceed; stopped_ is
    // rechecked afterward.
    lock.unlock();
    clock_.sleep_until(until);
    lock.lock();
    if (stopped_) return;  // stop() fails the held transfer
    Held held = std::move(*held_);
    held_.reset();
    take(held.report, held.at);
    const bool restart = held.report[0] == 0xFF && held.report[1] == 0xFF;
    lock.unlock();
    // done runs with mutex_ released; HidrawNode::finish_write takes the node's own lock.
    held.done(std::nullopt);
    lock.lock();
    // Off the bus only once the host's transfer has ended.
    if (restart) {
      unplug_ = true;
      cv_.notify_all();
    }
  }
}

std::optional<int> HalfkayBootloader::refuse_output(std::span<const uint8_t> r) {
  std::lock_guard lock(mutex_);
  return refusal(r);
}

void HalfkayBootloader::output_report(std::span<const uint8_t> r) {
  std::lock_guard lock(mutex_);
  arrive(r);
}

// False when nothing is held (the report was taken at once) or it already has a done: the
// transport then ends the transfer itself.
bool HalfkayBootloader::hold_output(TransferDone done) {
  std::lock_guard lock(mutex_);
  if (!held_ || held_->done) return false;
  held_->done = std::move(done);
  work_cv_.notify_all();
  return true;
}

std::optional<Bytes> HalfkayBootloader::control(const SetupPacket& setup, std::span<const uint8_t> data) {
  // SET_REPORT to the interface, output report without id; any other request stalls, and so does a
  // refused report.
  if (setup.bmRequestType != 0x21 || setup.bRequest != 0x09 || setup.wValue != 0x0200) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Any refusal's errno is dropped here: on usbfs every refusal is a stall.
  if (refusal(data)) return std::nullopt;
  arrive(data);
  return Bytes{};
}

bool HalfkayBootloader::hold_control(const SetupPacket&, TransferDone done) { return hold_output(std::move(done)); }

Bytes HalfkayBootloader::flash() const {
  std::lock_guard lock(mutex_);
  return flash_;
}

void HalfkayBootloader::set_flash(const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  // Input longer than 0x7E00 bytes is cut there so the loader's bytes stay; shorter input leaves
  // the rest of flash as it was.
  std::copy_n(bytes.begin(), std::min(bytes.size(), kHalfkayLoaderStart), flash_.begin());
}

std::vector<HalfkayReportSeen> HalfkayBootloader::reports() const {
  std::lock_guard lock(mutex_);
  return log_;
}

int HalfkayBootloader::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

bool HalfkayBootloader::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

// True only for an unplug not caused by stop(), so the watcher does nothing when the model is
// stopped first.
bool HalfkayBootloader::wait_for_unplug(std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, real_timeout, [&] { return unplug_ || stopped_; });
  return unplug_ && !stopped_;
}

void HalfkayBootloader::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
    work_cv_.notify_all();
  }
  // Joining first means the worker can no longer take held_ while it is swapped out below.
  if (worker_.joinable()) worker_.join();
  std::optional<Held> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  if (held && held->done) held->done(ENODEV);
}

HalfkayRig::HalfkayRig(Testbed& tb, UsbSpec usb, base::Clock& clock, HalfkayKnobs knobs)
    : tb_(tb), usb_(std::move(usb)), model_(clock, knobs), node_refused_(knobs.node_refused) {
  if (knobs.usbfs) {
    usbfs_ = std::make_unique<UsbfsNode>(tb_, usb_, HalfkayBootloader::descriptors(usb_), model_);
    usb_path_ = usbfs_->usb_path();
  } else {
    usb_path_ = tb_.add_usb_device(usb_);
  }
  if (!knobs.hid_node_later) add_hid_node();
  // Disconnecting the node before removing the device makes a host's open reads and writes fail
  // first.
  watcher_ = std::thread([this] {
    if (!model_.wait_for_unplug(std::chrono::minutes(10))) return;
    {
      std::unique_lock lock(mutex_);
      off_bus_.wait(lock, [&] { return !held_ || stopping_; });
    }
    if (std::lock_guard lock(mutex_); node_) node_->disconnect();
    if (usbfs_)
      usbfs_->unplug();
    else
      tb_.unplug(usb_path_);
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    off_bus_.notify_all();
  });
}

HalfkayRig::~HalfkayRig() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    off_bus_.notify_all();
  }
  // stop() ends wait_for_unplug with false, or stopping_ ends the off_bus_ wait, so the join
  // cannot hang.
  model_.stop();
  watcher_.join();
}

void HalfkayRig::hold_cable() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void HalfkayRig::release_cable() {
  std::lock_guard lock(mutex_);
  held_ = false;
  off_bus_.notify_all();
}

void HalfkayRig::add_hid_node() {
  auto node = std::make_unique<HidrawNode>(tb_, usb_path_, usb_, 0, HalfkayBootloader::report_descriptor(), &model_);
  std::lock_guard lock(mutex_);
  // Checked under the same lock as grant_access, so a grant before the node exists leaves it open.
  if (node_refused_) node->set_mode(0);
  node_ = std::move(node);
}

std::string HalfkayRig::hid_node() const {
  std::lock_guard lock(mutex_);
  return node_ ? node_->devnode() : std::string();
}

void HalfkayRig::grant_access() {
  std::lock_guard lock(mutex_);
  node_refused_ = false;
  if (node_) node_->set_mode(0666);
}

bool HalfkayRig::unplugged() const {
  std::lock_guard lock(mutex_);
  return unplugged_;
}

bool HalfkayRig::wait_until_unplugged(std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return off_bus_.wait_for(lock, real_timeout, [&] { return unplugged_; });
}

}  // namespace sim
