#include "sim/halfkay_bootloader.h"

#include <algorithm>
#include <cerrno>

namespace sim {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBlock = 128;
constexpr auto kEraseTime = 2s;
constexpr auto kBlockTime = 5ms;

}  // namespace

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
}

const Bytes& HalfkayBootloader::report_descriptor() {
  // Vendor page 0xFF9C: one output report of 130 bytes without report id.
  static const Bytes d{0x06, 0x9C, 0xFF, 0x09, 0x24, 0xA1, 0x01, 0x75, 0x08, 0x15, 0x00, 0x26,
                       0xFF, 0x00, 0x96, 0x82, 0x00, 0x09, 0x24, 0x91, 0x02, 0xC0};
  return d;
}

void HalfkayBootloader::opened() {
  std::lock_guard lock(mutex_);
  ++opens_;
}

std::optional<int> HalfkayBootloader::refuse_output(std::span<const uint8_t> r) {
  std::lock_guard lock(mutex_);
  const int n = ++count_;
  const uint16_t address = r.size() >= 2 ? static_cast<uint16_t>(r[0] | r[1] << 8) : 0;
  const auto refuse = [&](int err) -> std::optional<int> {
    log_.push_back({address, Bytes(r.begin(), r.end()), clock_.now(), false});
    return err;
  };
  if (unplug_) return refuse(EIO);
  if (knobs_.unplug_at_report == n) {
    unplug_ = true;
    cv_.notify_all();
    return refuse(EIO);
  }
  if (std::ranges::find(knobs_.refuse_reports, n) != knobs_.refuse_reports.end()) return refuse(EPIPE);
  if (r.size() < 2 + kBlock) return refuse(EPIPE);
  if (address == 0xFFFF) return knobs_.refuse_restart ? refuse(EPIPE) : std::nullopt;
  if (address >= kHalfkayLoaderStart || address % kBlock) return refuse(EPIPE);
  if (clock_.now() < busy_until_) return refuse(EPIPE);
  return std::nullopt;
}

void HalfkayBootloader::output_report(std::span<const uint8_t> r) {
  std::lock_guard lock(mutex_);
  const uint16_t address = static_cast<uint16_t>(r[0] | r[1] << 8);
  log_.push_back({address, Bytes(r.begin(), r.end()), clock_.now(), true});
  if (address == 0xFFFF) {
    restarted_ = true;
    unplug_ = true;
    cv_.notify_all();
    return;
  }
  auto busy = kBlockTime;
  if (!erased_) {
    std::fill_n(flash_.begin(), kHalfkayLoaderStart, 0xFF);
    erased_ = true;
    busy = kEraseTime;
  }
  std::copy_n(r.begin() + 2, kBlock, flash_.begin() + address);
  busy_until_ = clock_.now() + busy;
}

Bytes HalfkayBootloader::flash() const {
  std::lock_guard lock(mutex_);
  return flash_;
}

void HalfkayBootloader::set_flash(const Bytes& bytes) {
  std::lock_guard lock(mutex_);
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

bool HalfkayBootloader::wait_for_unplug(std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, real_timeout, [&] { return unplug_ || stopped_; });
  return unplug_ && !stopped_;
}

void HalfkayBootloader::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

HalfkayRig::HalfkayRig(Testbed& tb, UsbSpec usb, base::Clock& clock, HalfkayKnobs knobs)
    : tb_(tb), usb_(std::move(usb)), model_(clock, knobs), node_refused_(knobs.node_refused) {
  usb_path_ = tb_.add_usb_device(usb_);
  if (!knobs.hid_node_later) add_hid_node();
  watcher_ = std::thread([this] {
    if (!model_.wait_for_unplug(std::chrono::minutes(10))) return;
    if (std::lock_guard lock(mutex_); node_) node_->disconnect();
    tb_.unplug(usb_path_);
    std::lock_guard lock(mutex_);
    unplugged_ = true;
  });
}

HalfkayRig::~HalfkayRig() {
  model_.stop();
  watcher_.join();
}

void HalfkayRig::add_hid_node() {
  auto node = std::make_unique<HidrawNode>(tb_, usb_path_, usb_, 0, HalfkayBootloader::report_descriptor(), &model_);
  std::lock_guard lock(mutex_);
  if (node_refused_) node->set_mode(0);
  node_ = std::move(node);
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

}  // namespace sim
