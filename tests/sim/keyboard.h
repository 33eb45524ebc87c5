#pragma once
// A Norvik keyboard as seen through its vendor HID interface, written from the keyboard's side of the
// 32-byte message protocol: it announces its layout when the host opens it, answers the host's
// requests (protocol version, telemetry, the two-block report, radio information, host slots, record
// pieces, freeze status, layer changes) and records every message the host wrote, so tests can
// assert the exact sequence.
//
// Fault knobs: silence (no announcement, no answers), requests of one type left unanswered, held
// replies (answers wait until released), a message slipped in ahead of an answer, raw reports of any
// length, the layout without its terminator, busy record reads, a half that reports nothing, firmware
// without diagnostic pages, a health record that changes while it is read, a silent left half.
//
// Health records (request 17 [record, page, refresh]): records 0 and 1 are the STM32's own, 2 and 3
// the left nRF's, which the STM32 fetches when asked to refresh. A page answer carries status (0 page
// follows, 1 no such record, 2 page out of range), the data's age in ms (u16, 0xFFFF for 65 s and
// more), 24 data bytes, the page format, record id, page index and the record's length.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

struct KeyboardSpec {
  std::string name;
  uint16_t pid = 0;
  std::string serial;
  std::string layout_id;
  std::string revision_id;
  uint8_t protocol_version = 5;
  bool wireless = false;  // battery and charge telemetry, radio information, freeze record
};

KeyboardSpec skelmir_qv();
KeyboardSpec fennic_qv();
KeyboardSpec quarrender();
KeyboardSpec pellion();
KeyboardSpec wireless_pellion();

// One half's battery state as the keyboard reports it.
struct HalfBattery {
  uint8_t level = 80;
  bool charging = false;
  bool vbus = false;
  uint8_t source = 1;
  uint16_t voltage_mv = 3900;
  int16_t current_ma = -120;
  int16_t temp_cdeg = 2500;
  uint16_t tte_min = 600;
  uint16_t ttf_min = 0xFFFF;
  uint8_t charger_flags = 0x01;
  uint8_t chg_error = 0xFF;
  uint8_t chg_sensor = 0xFF;
  // False: the half has not reported yet (no level, no charging or USB state).
  bool reporting = true;
};

class Keyboard {
 public:
  explicit Keyboard(KeyboardSpec spec);
  const KeyboardSpec& spec() const { return spec_; }

  // Handles one message written by the host (32 bytes; shorter input is zero-filled); the replies go
  // to the outgoing queue.
  void on_host_message(std::span<const uint8_t> message);
  // The host opened the link: announce the layout (unless silent).
  void on_open();

  // Keyboard-side events.
  void press(uint8_t row, uint8_t col);
  void release(uint8_t row, uint8_t col);
  void layer(uint8_t layer);
  void pairing_code(std::array<uint8_t, 6> code);
  void send_raw(Bytes report);  // any bytes, any length

  // Knobs.
  void set_silent(bool silent);
  void set_hold_replies(bool hold);  // replies wait in a held queue
  void release_held();
  void set_layout_terminator(bool on);
  void set_freeze_record(std::optional<Bytes> record);
  void set_event_record(std::optional<Bytes> record);  // record 1 of request 20
  // Health record 0..3; none: the keyboard holds no such record.
  void set_health_record(uint8_t record, std::optional<Bytes> bytes);
  // After `pages` more pages of `record` are served, the record becomes `next` (none: it goes away).
  void change_health_record_after(uint8_t record, int pages, std::optional<Bytes> next);
  // The page format the keyboard answers with; 0 is firmware without diagnostics, whose answers
  // carry nothing else.
  void set_page_format(uint8_t format);
  // How long the left nRF takes to send fresh data when the STM32 asks for it: the age of the left
  // records once a refresh was asked for.
  void set_left_latency(uint16_t ms);
  // The left nRF does not answer a refresh; the STM32 serves its copy, `copy_age_ms` old (0xFFFF:
  // 65 s or more). The copy is what the left records hold until a refresh is answered.
  void set_left_silent(bool silent, uint16_t copy_age_ms = 0xFFFF);
  // The left nRF lets the next `count` refreshes go unanswered and answers the ones after. Until it
  // answers, the STM32 serves its copy, `copy_age_ms` old, or none at all: the left records absent.
  void set_left_unanswered_refreshes(int count, std::optional<uint16_t> copy_age_ms);
  void set_record_busy(int count);  // the next `count` record requests are answered busy (0x82)
  void set_record_growth(int count);  // the record grows by 24 bytes after each of the next `count` pieces served
  // After `pieces` more pieces of the freeze record are served, it goes away (status 1), or record
  // requests go unanswered when `silent`.
  void end_freeze_record_after(int pieces, bool silent);
  void set_unknown_request(std::optional<uint8_t> type);  // answered with 0xFF 0xFF, "not known"
  void set_left(HalfBattery b);
  void set_right(HalfBattery b);
  void set_protocol_version(uint8_t v);
  // Requests of `type` get no answer (the other knobs still apply to other types).
  void set_unanswered(uint8_t type, bool unanswered = true);
  // `report` goes out just before the answer to the next request of `type`, once.
  void set_before_answer(uint8_t type, Bytes report);
  // `reports` go out just after the answer to the next request of `type` (or where it would be), once.
  void set_after_answer(uint8_t type, std::vector<Bytes> reports);
  // Host slots the keyboard has (its answers to request 19 carry the count); slots from 0 hold a
  // paired host each, the last one is free.
  void set_host_slot_count(uint8_t count);
  // The status of its answer to request 21, marking its freeze record as reported (0: marked).
  void set_mark_status(uint8_t status);

  // What the host wrote, in order (32 bytes each).
  std::vector<Bytes> received() const;
  size_t count_received(uint8_t type) const;
  // Waits (real time, bounded) until `pred` holds over the received messages.
  bool wait_received(const std::function<bool(const std::vector<Bytes>&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Transport side: the next report for the host, if any; notified whenever one is queued.
  std::optional<Bytes> next_report();
  bool has_report() const;
  void set_on_report(std::function<void()> notify);

 private:
  void queue(Bytes report, bool reply);
  Bytes battery_telemetry() const;
  Bytes charge_telemetry() const;
  Bytes radio_info() const;
  Bytes two_blocks() const;
  Bytes host_slot(uint8_t slot) const;
  Bytes record_piece(uint8_t record, uint16_t offset);
  bool record_silent() const;
  Bytes diag_page(uint8_t record, uint8_t page, bool refresh);

  KeyboardSpec spec_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Bytes> out_;
  std::deque<Bytes> held_;
  std::vector<Bytes> received_;
  std::function<void()> notify_;
  bool silent_ = false;
  bool hold_ = false;
  bool terminator_ = true;
  int busy_ = 0;
  int growth_ = 0;
  struct RecordEnd {
    int pieces = 0;
    bool silent = false;
  };
  std::optional<RecordEnd> record_end_;
  bool record_silent_ = false;
  std::optional<uint8_t> unknown_;
  std::set<uint8_t> unanswered_;
  std::map<uint8_t, Bytes> before_answer_;
  std::map<uint8_t, std::vector<Bytes>> after_answer_;
  uint8_t host_slots_ = 3;
  uint8_t mark_status_ = 0;
  std::optional<Bytes> freeze_record_;
  std::optional<Bytes> event_record_;
  std::map<uint8_t, Bytes> health_;
  struct Change {
    int pages = 0;
    std::optional<Bytes> next;
  };
  std::map<uint8_t, Change> health_change_;
  uint8_t page_format_ = 1;
  uint16_t left_latency_ms_ = 40;
  bool left_silent_ = false;
  bool left_fresh_ = false;  // the left nRF answered a refresh
  uint16_t left_copy_age_ms_ = 0xFFFF;
  int left_unanswered_refreshes_ = 0;
  bool left_copy_absent_ = false;
  HalfBattery left_, right_;
};

// The standard freeze record: "NFRZ", bit 0 of byte 10 = unread, byte 11 = freeze count, 0xFE at
// byte 12; 40 bytes.
Bytes freeze_record(bool unread, uint8_t freezes, size_t size = 40);

}  // namespace sim
