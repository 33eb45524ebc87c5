/*
 * Simulates a keyboard's side of a 32-byte report protocol: host messages come in through
 * on_host_message, which records each one and builds replies, while on_open and the press,
 * release, layer and pairing calls queue unsolicited reports. Every report passes through queue,
 * which drops, holds or appends it to the outgoing deque and then calls the notify callback that
 * the transport drains with next_report. All state sits behind one mutex, and the knob setters
 * only change what later requests are answered with.
 */
#include "sim/keyboard.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kTerminator = 0xFE;

// Little-endian: 500 goes out as 0xF4 then 0x01. Signed fields are cast first, so -120 becomes
// 0xFF88 and goes out as 0x88, 0xFF.
void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Only grows. A report longer than 32 bytes keeps its length, and most callers build theirs under
// 32 bytes.
Bytes pad(Bytes b) {
  if (b.size() < 32) b.resize(32, 0);
  return b;
}

}  // namespace

KeyboardSpec skelmir_qv() { return {"Skelmir QV", 0x4974, "sk-1", "skq", "rev-a", 5, false}; }
KeyboardSpec fennic_qv() { return {"Fennic QV", 0x6060, "fn-1", "fnq", "rev-b", 5, false}; }
KeyboardSpec quarrender() { return {"Quarrender", 0x1969, "qr-1", "qrd", "rev-c", 5, false}; }
KeyboardSpec pellion() { return {"Pellion", 0x1977, "pl-1", "pel", "rev-d", 5, false}; }
KeyboardSpec wireless_pellion() { return {"Wireless Pellion", 0x1978, "wp-1", "wpel", "rev-e", 6, true}; }

// Bytes 4 to 9 stay zero and every byte from 12 on carries its own index before byte 12 is
// overwritten. With size 40, byte 13 is 13 and byte 39 is 39. Each write is bounded by `size`, so
// a short record is a truncated one.
Bytes freeze_record(bool unread, uint8_t freezes, size_t size) {
  Bytes r(size, 0);
  const char magic[] = "NFRZ";
  for (size_t i = 0; i < 4 && i < size; ++i) r[i] = static_cast<uint8_t>(magic[i]);
  for (size_t i = 12; i < size; ++i) r[i] = static_cast<uint8_t>(i);
  // A 0xFE inside the first piece, as any record byte may be.
  if (size > 12) r[12] = 0xFE;
  if (size > 11) {
    r[10] = unread ? 0x01 : 0x00;
    r[11] = freezes;
  }
  return r;
}

// The 254 mA current goes out in charge telemetry as the u16 0x00FE, putting a lone 0xFE inside
// that reply.
Keyboard::Keyboard(KeyboardSpec spec) : spec_(std::move(spec)) {
  right_.level = 75;
  right_.source = 2;
  // Charging at 254 mA: a 0xFE inside the reply, which the host must not take for a terminator.
  right_.charging = true;
  right_.current_ma = 254;
}

// Unsolicited reports (`reply` false) ignore silence and holding, so a silent keyboard still sends
// key events. The callback runs after the lock is released, because a callback that calls
// next_report would otherwise lock the non-recursive mutex twice.
void Keyboard::queue(Bytes report, bool reply) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (reply && silent_) return;
    if (reply && hold_) {
      held_.push_back(std::move(report));
      return;
    }
    out_.push_back(std::move(report));
    notify = notify_;
  }
  if (notify) notify();
}

void Keyboard::on_open() {
  bool silent;
  {
    std::lock_guard lock(mutex_);
    silent = silent_;
  }
  if (silent) return;
  // The leading 0 is the report's type byte, followed by the layout and revision ids joined by a
  // slash.
  Bytes b{0};
  for (char c : spec_.layout_id + "/" + spec_.revision_id) b.push_back(static_cast<uint8_t>(c));
  bool terminator;
  {
    std::lock_guard lock(mutex_);
    terminator = terminator_;
  }
  if (terminator) b.push_back(kTerminator);
  queue(pad(std::move(b)), false);
}

void Keyboard::on_host_message(std::span<const uint8_t> message) {
  // Zero-filling to 32 bytes guarantees that m[0] to m[3] exist for every case below and for
  // count_received.
  Bytes m(message.begin(), message.end());
  m.resize(32, 0);
  // Recorded once its replies are queued (or held), so a test that saw the message can release them.
  struct Record {
    Keyboard& k;
    const Bytes& m;
    ~Record() {
      {
        std::lock_guard lock(k.mutex_);
        k.received_.push_back(m);
      }
      k.changed_.notify_all();
    }
  } record{*this, m};
  // Order per message: the unknown-type knob, then a one-shot report ahead of the answer, then the
  // unanswered check, then the answer, then one-shot reports after it. An unknown type skips the
  // after-answer reports. An unanswered type still gets both its before and its after reports.
  const uint8_t type = m[0];
  {
    std::unique_lock lock(mutex_);
    if (unknown_ == type) {
      // Unlocked before queue, which takes the same mutex.
      lock.unlock();
      queue(pad({0xFF, 0xFF}), true);
      return;
    }
    if (auto before = before_answer_.extract(type)) {
      lock.unlock();
      queue(pad(std::move(before.mapped())), true);
      lock.lock();
    }
    if (unanswered_.contains(type)) return;
  }
  switch (type) {
    case 0xFE:  // protocol version request
      queue(pad({0xFE, [&] {
              std::lock_guard lock(mutex_);
              return spec_.protocol_version;
            }()}),
            true);
      break;
    case 4:  // layer on/off: the keyboard reports the layer now active
      // A nonzero m[1] makes the reply report layer m[2]. Otherwise it reports layer 0.
      queue(pad({5, m[1] ? m[2] : uint8_t{0}, kTerminator}), true);
      break;
    case 13:
      // Wired keyboards stay silent for requests 13 to 20, and request 17 included.
      if (spec_.wireless) queue(battery_telemetry(), true);
      break;
    case 14:
      if (spec_.wireless) queue(charge_telemetry(), true);
      break;
    case 15:
      if (spec_.wireless) queue(two_blocks(), true);
      break;
    case 18:
      if (spec_.wireless) queue(radio_info(), true);
      break;
    case 19:
      if (spec_.wireless) queue(host_slot(m[1]), true);
      break;
    case 17:
      if (spec_.wireless) queue(diag_page(m[1], m[2], m[3] == 1), true);
      break;
    case 20:
      // The offset is little-endian in m[2] and m[3], so bytes 0x18 and 0x00 ask for offset 24.
      if (spec_.wireless && !record_silent()) queue(record_piece(m[1], static_cast<uint16_t>(m[2] | (m[3] << 8))), true);
      break;
    case 21:
      queue(pad({21, [&] {
              std::lock_guard lock(mutex_);
              return mark_status_;
            }()}),
            true);
      break;
    default:  // 1 (layout acknowledged), 2 (pairing answer) and the rest need no reply
      break;
  }
  std::vector<Bytes> after;
  {
    std::lock_guard lock(mutex_);
    if (auto found = after_answer_.extract(type)) after = std::move(found.mapped());
  }
  for (auto& report : after) queue(pad(std::move(report)), true);
}

Bytes Keyboard::battery_telemetry() const {
  std::lock_guard lock(mutex_);
  Bytes b{13, 1, 29};
  for (const HalfBattery* h : {&left_, &right_}) {
    // A half that has not reported: the level's sentinel, and bit 7 clear (no charging or USB state).
    b.push_back(h->reporting ? h->level : 0xFF);
    // Bit 7 marks the state as valid, bit 0 charging and bit 1 USB power: a charging half without
    // power gives 0x81.
    b.push_back(h->reporting ? static_cast<uint8_t>(0x80 | (h->charging ? 1 : 0) | (h->vbus ? 2 : 0)) : 0);
    b.push_back(h->source);
  }
  b.insert(b.end(), {0xFF, 0xFF, 0xFF});  // bits 6..8 not reported
  put_u16(b, 0);                             // word 9
  put_u16(b, 500);                           // charge limit
  put_u16(b, 254);                           // charge current: 0xFE, an ordinary byte here
  b.push_back(2);                          // charging
  b.insert(b.end(), 9, 0xFF);              // no host link
  b.push_back(0xFF);                       // bits 25
  b.push_back(1);                          // TRRS plugged
  b.push_back(0);                          // mode
  b.push_back(0);                          // charger stable
  return pad(std::move(b));
}

Bytes Keyboard::charge_telemetry() const {
  std::lock_guard lock(mutex_);
  Bytes b{14, 1, 28};
  for (const HalfBattery* h : {&left_, &right_}) {
    b.push_back(h->source);
    put_u16(b, h->voltage_mv);
    put_u16(b, static_cast<uint16_t>(h->current_ma));
    put_u16(b, static_cast<uint16_t>(h->temp_cdeg));
    put_u16(b, h->tte_min);
    put_u16(b, h->ttf_min);
    b.push_back(h->charger_flags);
    b.push_back(h->chg_error);
    b.push_back(h->chg_sensor);
  }
  return pad(std::move(b));
}

Bytes Keyboard::radio_info() const {
  Bytes b{18, 1, 0x07, 2, 1};  // left present and confirmed, right present
  put_u16(b, 0);
  b.insert(b.end(), {0x39, 0x30, 0, 0});
  for (uint8_t i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  for (uint8_t i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(0xB0 + i));
  return pad(std::move(b));
}

Bytes Keyboard::two_blocks() const {
  Bytes b{15, 1, 14};
  b.push_back(0x0B);  // first block: present, flag C present and clear, flag D set
  put_u16(b, 1200);
  put_u16(b, 34);
  b.push_back(0x15);
  b.push_back(0x01);
  b.push_back(0x00);  // second block absent
  return pad(std::move(b));
}

Bytes Keyboard::host_slot(uint8_t slot) const {
  uint8_t count;
  {
    std::lock_guard lock(mutex_);
    count = host_slots_;
  }
  Bytes b{19, slot, count};
  // With the default count of 3, slots 0 and 1 answer as paired hosts and slot 2, the last one,
  // answers free, as does every slot from 3 up.
  if (slot + 1 < count) {
    b.push_back(slot == 0 ? 0x03 : 0x01);  // state bits: slot 0 is the host connected now
    b.push_back(1);                        // a paired host
    // The six address bytes derive from the slot: slot 1 gives 0x20 to 0x25.
    for (uint8_t i = 0; i < 6; ++i) b.push_back(static_cast<uint8_t>(0x10 * (slot + 1) + i));
  } else {
    b.insert(b.end(), {0x00, 0xFF});  // free (also any slot past the count)
  }
  return pad(std::move(b));
}

Bytes Keyboard::record_piece(uint8_t record, uint16_t offset) {
  std::optional<Bytes> data;
  {
    std::lock_guard lock(mutex_);
    // A busy answer has status 0x82, a total length of 0 and the requested offset echoed, and it
    // uses up one busy count without touching the record.
    if (busy_ > 0) {
      --busy_;
      Bytes b{20, record, 0x82, 0, 0};
      put_u16(b, offset);
      return pad(std::move(b));
    }
    // The record is copied under the lock, so the piece and its total length reflect the record
    // before any growth applied below.
    if (record == 0) data = freeze_record_;
    if (record == 1) data = event_record_;
  }
  Bytes b{20, record};
  if (!data) {
    // Status 1 means no such record, with total length 0, the offset echoed and a piece length of
    // 0.
    b.insert(b.end(), {1, 0, 0});
    put_u16(b, offset);
    b.push_back(0);
    return pad(std::move(b));
  }
  b.push_back(0);
  put_u16(b, static_cast<uint16_t>(data->size()));
  put_u16(b, offset);
  // A piece holds up to 24 bytes: for a 40-byte record, offset 0 gives 24 bytes and offset 24
  // gives the last 16.
  const size_t n = offset < data->size() ? std::min<size_t>(24, data->size() - offset) : 0;
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), data->begin() + offset, data->begin() + offset + static_cast<std::ptrdiff_t>(n));
  {
    std::lock_guard lock(mutex_);
    // Growth follows a piece of either record, but only while a freeze record exists, and adds 24
    // bytes of 0xEE.
    if (growth_ > 0 && freeze_record_) {
      --growth_;
      freeze_record_->resize(freeze_record_->size() + 24, 0xEE);
    }
    // Only freeze-record pieces count down. At zero the record either vanishes, so later requests
    // get status 1, or every later request 20 goes unanswered.
    if (record == 0 && record_end_ && --record_end_->pieces == 0) {
      if (record_end_->silent)
        record_silent_ = true;
      else
        freeze_record_.reset();
      record_end_.reset();
    }
  }
  return pad(std::move(b));
}

Bytes Keyboard::diag_page(uint8_t record, uint8_t page, bool refresh) {
  std::lock_guard lock(mutex_);
  if (page_format_ == 0) return pad({17});  // no diagnostics: an empty answer of format 0
  // Records 2 and 3 belong to the left half. A refresh first uses up the unanswered count, and
  // only after that does a non-silent left half become fresh.
  const bool left = record == 2 || record == 3;
  if (left && refresh && left_unanswered_refreshes_ > 0)
    --left_unanswered_refreshes_;
  else if (left && refresh && !left_silent_)
    left_fresh_ = true;
  Bytes b{17};
  const auto found = health_.find(record);
  // Answers are built to exactly 32 bytes without pad: 1 + 1 + 2 padded to 28, then 4 trailer
  // bytes.
  if (found == health_.end() || (left && !left_fresh_ && left_copy_absent_)) {
    b.push_back(1);  // no such record
    put_u16(b, 0);
    b.resize(28, 0);
    b.insert(b.end(), {page_format_, record, page, 0});
    return b;
  }
  const Bytes& data = found->second;
  // Pages are rounded up and at least one: 40 bytes make pages 0 and 1, and page 2 gets status 2
  // with zero data.
  const size_t pages = std::max<size_t>(1, (data.size() + 23) / 24);
  b.push_back(page < pages ? 0 : 2);
  // Records 0 and 1 always report age 0. Left records report the latency once fresh and the copy's
  // age before that.
  put_u16(b, left ? (left_fresh_ ? left_latency_ms_ : left_copy_age_ms_) : 0);
  for (size_t i = 0; i < 24; ++i) {
    const size_t at = page * size_t{24} + i;
    b.push_back(page < pages && at < data.size() ? data[at] : 0);
  }
  b.insert(b.end(), {page_format_, record, page, static_cast<uint8_t>(data.size())});
  // Every page served counts against a pending change, including out-of-range pages, and at zero
  // the record is replaced or erased.
  if (auto change = health_change_.find(record); change != health_change_.end() && --change->second.pages <= 0) {
    if (change->second.next) health_[record] = std::move(*change->second.next);
    else health_.erase(record);
    health_change_.erase(change);
  }
  return b;
}

void Keyboard::press(uint8_t row, uint8_t col) { queue(pad({6, col, row, kTerminator}), false); }
void Keyboard::release(uint8_t row, uint8_t col) { queue(pad({7, col, row, kTerminator}), false); }
void Keyboard::layer(uint8_t l) { queue(pad({5, l, kTerminator}), false); }
void Keyboard::pairing_code(std::array<uint8_t, 6> c) {
  queue(pad({1, c[0], c[1], c[2], c[3], c[4], c[5], kTerminator}), false);
}
void Keyboard::send_raw(Bytes report) { queue(std::move(report), false); }

void Keyboard::set_silent(bool s) {
  std::lock_guard lock(mutex_);
  silent_ = s;
}
void Keyboard::set_hold_replies(bool h) {
  std::lock_guard lock(mutex_);
  hold_ = h;
}
void Keyboard::release_held() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    // Held replies join the back of the outgoing queue in their original order, behind anything
    // already waiting.
    while (!held_.empty()) {
      out_.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    notify = notify_;
  }
  if (notify) notify();
}
void Keyboard::set_layout_terminator(bool on) {
  std::lock_guard lock(mutex_);
  terminator_ = on;
}
void Keyboard::set_freeze_record(std::optional<Bytes> r) {
  std::lock_guard lock(mutex_);
  freeze_record_ = std::move(r);
}
void Keyboard::set_event_record(std::optional<Bytes> r) {
  std::lock_guard lock(mutex_);
  event_record_ = std::move(r);
}
void Keyboard::set_health_record(uint8_t record, std::optional<Bytes> bytes) {
  std::lock_guard lock(mutex_);
  if (bytes) health_[record] = std::move(*bytes);
  else health_.erase(record);
}
void Keyboard::change_health_record_after(uint8_t record, int pages, std::optional<Bytes> next) {
  std::lock_guard lock(mutex_);
  health_change_[record] = Change{pages, std::move(next)};
}
void Keyboard::set_page_format(uint8_t format) {
  std::lock_guard lock(mutex_);
  page_format_ = format;
}
void Keyboard::set_left_latency(uint16_t ms) {
  std::lock_guard lock(mutex_);
  left_latency_ms_ = ms;
}
void Keyboard::set_left_silent(bool silent, uint16_t copy_age_ms) {
  std::lock_guard lock(mutex_);
  left_silent_ = silent;
  left_copy_age_ms_ = copy_age_ms;
  // Clearing silence does not make the left half fresh again. That takes the next refresh.
  if (silent) left_fresh_ = false;
}
void Keyboard::set_left_unanswered_refreshes(int count, std::optional<uint16_t> copy_age_ms) {
  std::lock_guard lock(mutex_);
  left_unanswered_refreshes_ = count;
  // Without a copy the age is set to 0xFFFF, but diag_page answers status 1 for the left records
  // until a refresh is answered, so that age never goes out.
  left_copy_absent_ = !copy_age_ms;
  left_copy_age_ms_ = copy_age_ms.value_or(0xFFFF);
  left_fresh_ = false;
}
void Keyboard::set_record_busy(int count) {
  std::lock_guard lock(mutex_);
  busy_ = count;
}
void Keyboard::set_record_growth(int count) {
  std::lock_guard lock(mutex_);
  growth_ = count;
}
bool Keyboard::record_silent() const {
  std::lock_guard lock(mutex_);
  return record_silent_;
}
void Keyboard::end_freeze_record_after(int pieces, bool silent) {
  std::lock_guard lock(mutex_);
  record_end_ = RecordEnd{pieces, silent};
}
void Keyboard::set_unknown_request(std::optional<uint8_t> type) {
  std::lock_guard lock(mutex_);
  unknown_ = type;
}
void Keyboard::set_left(HalfBattery b) {
  std::lock_guard lock(mutex_);
  left_ = b;
}
void Keyboard::set_right(HalfBattery b) {
  std::lock_guard lock(mutex_);
  right_ = b;
}
void Keyboard::set_unanswered(uint8_t type, bool unanswered) {
  std::lock_guard lock(mutex_);
  if (unanswered) unanswered_.insert(type);
  else unanswered_.erase(type);
}
void Keyboard::set_before_answer(uint8_t type, Bytes report) {
  std::lock_guard lock(mutex_);
  before_answer_[type] = std::move(report);
}
void Keyboard::set_after_answer(uint8_t type, std::vector<Bytes> reports) {
  std::lock_guard lock(mutex_);
  after_answer_[type] = std::move(reports);
}
void Keyboard::set_host_slot_count(uint8_t count) {
  std::lock_guard lock(mutex_);
  host_slots_ = count;
}
void Keyboard::set_mark_status(uint8_t status) {
  std::lock_guard lock(mutex_);
  mark_status_ = status;
}
void Keyboard::set_protocol_version(uint8_t v) {
  std::lock_guard lock(mutex_);
  spec_.protocol_version = v;
}

std::vector<Bytes> Keyboard::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

size_t Keyboard::count_received(uint8_t type) const {
  std::lock_guard lock(mutex_);
  // Each recorded message is 32 bytes, so b[0] always exists.
  return static_cast<size_t>(std::ranges::count_if(received_, [&](const Bytes& b) { return b[0] == type; }));
}

bool Keyboard::wait_received(const std::function<bool(const std::vector<Bytes>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Woken by the recording at the end of on_host_message, so a true result means that message's
  // replies are already queued or held.
  return changed_.wait_for(lock, timeout, [&] { return pred(received_); });
}

std::optional<Bytes> Keyboard::next_report() {
  std::lock_guard lock(mutex_);
  if (out_.empty()) return std::nullopt;
  Bytes b = std::move(out_.front());
  out_.pop_front();
  return b;
}

bool Keyboard::has_report() const {
  std::lock_guard lock(mutex_);
  return !out_.empty();
}

void Keyboard::set_on_report(std::function<void()> notify) {
  bool pending;
  {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
    pending = !out_.empty();
  }
  // Firing at once when reports are already waiting lets a transport attached after on_open still
  // see the layout announcement.
  if (pending && notify_) notify_();
}

}  // namespace sim
