#pragma once
// The Emberlok bridge on usbfs: the wireless keyboard's updater as the host sees it over the cable.
// Vendor requests on interface 1 (BEGIN 0x80, select half 0x81, END 0x82, STATUS 0x83, RELEASE_MD
// 0x84, RESET_TARGET 0x85, CONFIRM 0x86, CONFIRM_RESULT 0x87, version 0x92) and pipe messages on
// its bulk pair (type 1 data to or from a half, type 2 the host's end marker or the bridge's
// event). Behind it two SmpHalf models answer SMP.
//
// Fault knobs: stalls and faults of a request (a number of times), a request never answered (the
// host's 2 s time-out), a bulk write never taken, the halves' output cut into data messages and
// bulk reads at arbitrary offsets, noise between lines, CR LF endings and broken checksums (on the
// halves), a left half asleep until a newline, and a link rate that paces the halves' traffic.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "base/clock.h"
#include "sim/smp_half.h"
#include "sim/usbfs_node.h"

namespace sim {

// A vendor request as the bridge received it.
struct VendorRequest {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  Bytes data;
};

// A pipe message from the host, with the manual clock's reading when it arrived (when one is set).
struct HostMessage {
  Bytes bytes;
  std::chrono::nanoseconds at{0};
};

class EmberlokBridge final : public UsbModel {
 public:
  static constexpr uint8_t kOut = 0x02;
  static constexpr uint8_t kIn = 0x81;

  EmberlokBridge();

  static UsbSpec spec(uint8_t bus = 1, uint8_t devnum = 7);
  // Interface 0 without endpoints, interface 1 with the bulk pair (unless `bulk_pair` is false).
  static Bytes descriptors(const UsbSpec& spec, bool bulk_pair = true);

  // Knobs (set before the exchange, or under the model's own lock through the setters).
  void stall(uint8_t request, int times);  // -1: always
  void fault(uint8_t request, int times);
  void never_answer(uint8_t request);
  void refuse_writes(bool on);
  void refuse_claim(int err);  // the claim of its interface fails with this errno
  void rechunk(uint32_t seed);  // 0: one data message per line, one message per bulk read
  void noise(bool on);
  void link_khz(uint16_t khz);  // paces the halves' traffic in real time; 0: instant
  void set_status_byte(size_t offset, uint8_t value);
  void set_clock(const base::Clock* clock);

  // The halves (lock with `lock()` while changing their knobs during an exchange).
  SmpHalf& half(uint8_t target);
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Output to the host: raw bytes from a half, packed into data messages, and events.
  void send_from(uint8_t target, std::span<const uint8_t> bytes);
  void send_event(uint8_t target, uint8_t code, uint16_t detail);
  // One data message with this payload, as it is; with `at`, not before the set clock reads that
  // much time since `set_clock`.
  void send_data(uint8_t target, std::span<const uint8_t> payload,
                 std::optional<std::chrono::nanoseconds> at = std::nullopt);

  std::vector<VendorRequest> requests();
  std::vector<HostMessage> messages();
  int discarded_reads();
  bool idle();  // nothing queued for the host

  // UsbModel.
  std::optional<Bytes> control(const SetupPacket& setup, std::span<const uint8_t> data) override;
  bool silent(const SetupPacket& setup) override;
  std::optional<int> control_errno(const SetupPacket& setup) override;
  bool bulk_out_silent(uint8_t endpoint) override;
  std::optional<int> claim_errno() override;
  void discarded(uint8_t endpoint) override;
  bool bulk_out(uint8_t endpoint, std::span<const uint8_t> data) override;
  std::optional<Bytes> bulk_in(uint8_t endpoint, size_t max_length) override;

 private:
  void queue_output(uint8_t target, std::span<const uint8_t> bytes);  // with mutex_ held
  void handle_message(uint8_t type, uint8_t target, std::span<const uint8_t> payload);
  bool count_down(std::map<uint8_t, int>& knob, uint8_t request);

  std::mutex mutex_;
  const base::Clock* clock_ = nullptr;
  base::SteadyTime clock_start_{};
  SmpHalf left_{"left"};
  SmpHalf right_{"right"};
  uint8_t selected_ = 0;
  uint8_t session_ = 0;
  Bytes status_;
  std::map<uint8_t, int> stalls_;
  std::map<uint8_t, int> faults_;
  std::vector<uint8_t> silent_;
  bool refuse_writes_ = false;
  std::optional<int> refuse_claim_;
  bool noise_ = false;
  uint32_t seed_ = 0;
  std::mt19937 rng_;
  uint16_t link_khz_ = 0;
  std::chrono::steady_clock::time_point link_free_{};

  Bytes from_host_;                 // pipe bytes not yet cut into messages
  std::map<uint8_t, Bytes> transmission_;  // data per half until its end marker
  struct Out {
    Bytes bytes;
    std::chrono::steady_clock::time_point ready;
    std::optional<std::chrono::nanoseconds> at;  // on the set clock
  };
  std::deque<Out> to_host_;
  Bytes confirm_hash_;
  uint8_t confirm_half_ = 0;
  std::vector<VendorRequest> requests_;
  std::vector<HostMessage> messages_;
  int discarded_reads_ = 0;
};

}  // namespace sim
