#pragma once
// The Emberlok bridge on usbfs: the wireless keyboard's updater as the host sees it over the cable.
// Vendor requests on interface 1 (BEGIN 0x80, select half 0x81, END 0x82, STATUS 0x83, RELEASE_MD
// 0x84, RESET_TARGET 0x85, CONFIRM 0x86, CONFIRM_RESULT 0x87, version 0x92) and pipe messages on
// its bulk pair (type 1 data to or from a half, type 2 the host's end marker or the bridge's
// event). Behind it two SmpHalf models answer SMP.
//
// The update session: BEGIN opens it (Pending for a number of STATUS reads, then Active, or Fault
// with an error code when the bridge could not reach a half), and a BEGIN while a session is open
// stalls until END closes it. While a session is open both halves sit in MCUboot: the left one held
// there by the MD pin until RELEASE_MD and its RESET_TARGET, the right one until its SMP reset.
// RESET_TARGET of the bridge itself takes the bridge off the bus (the bench's hook plugs the
// keyboard back in its application).
//
// CONFIRM starts a read or commit in a half; CONFIRM_RESULT reports Idle (nothing taken yet) or
// Busy for a scripted number of polls, then Done with the script's codes and hash.
//
// Fault knobs: stalls and faults of a request (a number of attempts), a request never answered (the
// host's 2 s time-out), a bulk write never taken, the halves' output cut into data messages and
// bulk reads at arbitrary offsets, noise between lines, CR LF endings and broken checksums (on the
// halves), a left half asleep until a newline, and a link rate that paces the halves' traffic.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

// A pipe message from the host as the bridge cut it from the bulk stream (one transfer may carry
// several), with the manual clock's reading when it arrived (when one is set).
struct HostMessage {
  Bytes bytes;
  std::chrono::nanoseconds at{0};
};

// Session states and half states as STATUS reports them.
inline constexpr uint8_t kSessionIdle = 0, kSessionActive = 1, kSessionFault = 2, kSessionPending = 3;
inline constexpr uint8_t kHalfApp = 1, kHalfMcuBoot = 2;

// How the bridge answers one BEGIN.
struct BeginOutcome {
  int pending = 0;                    // STATUS reads that say Pending first (-1: for ever)
  uint8_t state = kSessionActive;     // then: Active, Fault or any other byte
  uint16_t error = 0;                 // the error code of a Fault
};

// What CONFIRM_RESULT says after each CONFIRM the bridge takes.
struct ConfirmScript {
  uint8_t first = 2;      // the state before Done: 0 Idle, 1 Busy (2: Done at once)
  int polls = 0;          // polls that read `first` (-1: for ever)
  uint8_t rc = 0;         // Ok, Timeout, Transport, BadReply
  uint8_t status = 0;     // Ok, Already, Mismatch, Unreadable, WriteFail, Running
  std::optional<uint8_t> target;  // default: the half the CONFIRM named (1 left, 2 right)
  std::optional<Bytes> hash;      // default: the hash the CONFIRM carried
  bool stall_repeat = false;      // a CONFIRM while the last one is not Done stalls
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
  // A byte of every STATUS reply, fixed from now on (the session and half fields are otherwise the
  // model's own).
  void set_status_byte(size_t offset, uint8_t value);
  void set_clock(const base::Clock* clock);

  // Session knobs: the answers to the next BEGINs, one each (the last one repeats); a session left
  // open by an earlier run; what CONFIRM_RESULT says; who takes the bridge's own restart.
  void begin_outcomes(std::vector<BeginOutcome> outcomes);
  void leave_session_open();
  void confirm_script(ConfirmScript script);
  // One script for each CONFIRM taken from now on, in order; the last one stays for the rest.
  void confirm_scripts(std::vector<ConfirmScript> scripts);
  // Called (on the test bed's thread, after the request was answered) when the bridge restarts
  // itself; it must not block.
  void on_reset_self(std::function<void()> hook);

  // Session state as the bridge sees it.
  uint8_t session();
  bool md_released();
  int target_resets(uint8_t target);  // RESET_TARGET of a half, by its value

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
  int bulk_writes();  // bulk OUT transfers taken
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
  Bytes status_reply();  // with mutex_ held
  Bytes confirm_result();  // with mutex_ held

  uint8_t selected_ = 0;
  uint8_t session_ = kSessionIdle;
  uint16_t session_error_ = 0;
  int pending_reads_ = 0;
  BeginOutcome opening_;
  std::deque<BeginOutcome> begins_;
  bool md_released_ = true;
  std::map<uint8_t, int> target_resets_;
  std::array<uint8_t, 2> half_state_{kHalfApp, kHalfApp};
  std::function<void()> reset_self_;
  Bytes status_;
  std::vector<bool> status_fixed_ = std::vector<bool>(16, false);
  ConfirmScript script_;
  std::deque<ConfirmScript> scripts_;
  int confirm_polls_ = 0;  // polls since the last CONFIRM taken
  bool confirm_done_ = true;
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
  int bulk_writes_ = 0;
  int discarded_reads_ = 0;
};

}  // namespace sim
