/*
 * Simulates a USB bridge that passes a framed pipe between the host and two SmpHalf targets, and
 * also answers vendor control requests on interface 1 for sessions, target selection, resets,
 * status and a confirm poll. Bulk OUT bytes are put back together into messages of type, target,
 * 16-bit little-endian length and payload. Type 1 buffers bytes for a target and type 2 hands the
 * buffer to the half. The half's reply is queued in to_host_ and drained by bulk_in(), which
 * respects link timing, model-clock times and optional random chunking. Test-side setters and the
 * USB callbacks share all state under mutex_.
 */
#include "sim/emberlok_bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace sim {
namespace {

constexpr uint16_t kMaxPayload = 1024;
constexpr char kNoiseText[] = "\x00log: radio idle\r\n";  // a console line between frames
// Built with an explicit length so the leading NUL byte is kept and the terminating one dropped.
constexpr std::string_view kNoise(kNoiseText, sizeof kNoiseText - 1);

Bytes pipe_message(uint8_t type, uint8_t target, std::span<const uint8_t> payload) {
  // Type, target, then the payload length low byte first: a 3-byte payload gives {type, target, 3,
  // 0, ...}.
  Bytes m{type, target, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

}  // namespace

EmberlokBridge::EmberlokBridge() {
  //        ver st tgt L  R  error k7 rec drop max payload  proto i2c kHz    -
  status_ = {2, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0x00, 0x04, 1, 0x90, 0x01, 0};
}

void EmberlokBridge::begin_outcomes(std::vector<BeginOutcome> outcomes) {
  std::lock_guard lock(mutex_);
  // BEGIN consumes these from the front; the last one is kept and reused by every BEGIN after it.
  begins_.assign(outcomes.begin(), outcomes.end());
}
void EmberlokBridge::leave_session_open() {
  std::lock_guard lock(mutex_);
  session_ = kSessionActive;
  md_released_ = false;
  half_state_ = {kHalfMcuBoot, kHalfMcuBoot};
}
void EmberlokBridge::confirm_script(ConfirmScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}
void EmberlokBridge::confirm_scripts(std::vector<ConfirmScript> scripts) {
  std::lock_guard lock(mutex_);
  scripts_.assign(scripts.begin(), scripts.end());
}
void EmberlokBridge::on_reset_self(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  reset_self_ = std::move(hook);
}
uint8_t EmberlokBridge::session() {
  std::lock_guard lock(mutex_);
  return session_;
}
bool EmberlokBridge::md_released() {
  std::lock_guard lock(mutex_);
  return md_released_;
}
int EmberlokBridge::target_resets(uint8_t target) {
  std::lock_guard lock(mutex_);
  // A target never reset reads as 0, and operator[] adds it to the map.
  return target_resets_[target];
}

// The 16 bytes of STATUS; a Pending session moves on by one read.
Bytes EmberlokBridge::status_reply() {
  // pending_reads_ counts the reads still to answer Pending: with 2, the third read after BEGIN
  // reports the outcome. A negative count keeps the session Pending for good.
  if (session_ == kSessionPending && pending_reads_ >= 0 && pending_reads_-- == 0) {
    session_ = opening_.state;
    session_error_ = opening_.error;
    if (session_ == kSessionActive) half_state_ = {kHalfMcuBoot, kHalfMcuBoot};
  }
  Bytes st = status_;
  const Bytes own = {st[0], session_, selected_, half_state_[0], half_state_[1],
                     static_cast<uint8_t>(session_error_), static_cast<uint8_t>(session_error_ >> 8)};
  // Offsets 1 to 6 come from the live session state unless set_status_byte fixed them. Offset 0 is
  // always taken from status_. The session error goes at offsets 5 and 6, low byte first.
  for (size_t i = 1; i < own.size(); ++i)
    if (!status_fixed_[i]) st[i] = own[i];
  return st;
}

Bytes EmberlokBridge::confirm_result() {
  // A first byte of 2 means done at once. A negative poll count means waiting forever. With polls
  // 2, the first two reads answer script_.first and zeros, and the third answers 2 with the
  // result.
  const bool waiting = script_.first != 2 && (script_.polls < 0 || confirm_polls_ < script_.polls);
  ++confirm_polls_;
  confirm_done_ = !waiting;
  Bytes r(36, 0);
  r[0] = waiting ? script_.first : uint8_t{2};
  if (waiting) return r;
  r[1] = script_.rc;
  r[2] = script_.status;
  // The target and hash come from the script when it sets them; otherwise from wValue and the data
  // of the last confirm request. At most 32 hash bytes are copied.
  r[3] = script_.target.value_or(confirm_half_);
  const Bytes& hash = script_.hash ? *script_.hash : confirm_hash_;
  std::copy_n(hash.begin(), std::min<size_t>(hash.size(), 32), r.begin() + 4);
  return r;
}

UsbSpec EmberlokBridge::spec(uint8_t bus, uint8_t devnum) {
  UsbSpec s;
  s.vid = 0x2E8B;
  s.pid = 0x0792;
  s.product = "Wireless Pellion (Emberlok)";
  s.bus = bus;
  s.devnum = devnum;
  s.ports = {4};
  return s;
}

Bytes EmberlokBridge::descriptors(const UsbSpec& spec, bool bulk_pair) {
  UsbInterface data{.number = 1};
  // Interface 0 has class 0x03 and no endpoints. The data interface has either only the IN
  // endpoint or an OUT and IN pair.
  if (bulk_pair) data.endpoints = {{.address = kOut}, {.address = kIn}};
  else data.endpoints = {{.address = kIn}};
  return usb_descriptors(spec, {{.number = 0, .interface_class = 0x03}, data});
}

void EmberlokBridge::stall(uint8_t request, int times) {
  std::lock_guard lock(mutex_);
  stalls_[request] = times;
}
void EmberlokBridge::fault(uint8_t request, int times) {
  std::lock_guard lock(mutex_);
  faults_[request] = times;
}
void EmberlokBridge::never_answer(uint8_t request) {
  std::lock_guard lock(mutex_);
  silent_.push_back(request);
}
void EmberlokBridge::refuse_claim(int err) {
  std::lock_guard lock(mutex_);
  refuse_claim_ = err;
}

std::optional<int> EmberlokBridge::claim_errno() {
  std::lock_guard lock(mutex_);
  return refuse_claim_;
}

void EmberlokBridge::refuse_writes(bool on) {
  std::lock_guard lock(mutex_);
  refuse_writes_ = on;
}
void EmberlokBridge::rechunk(uint32_t seed) {
  std::lock_guard lock(mutex_);
  seed_ = seed;
  // A non-zero seed switches queue_output() and bulk_in() to random cuts drawn from rng_; seed 0
  // keeps one message per line and whole messages per read.
  rng_.seed(seed);
}
void EmberlokBridge::noise(bool on) {
  std::lock_guard lock(mutex_);
  noise_ = on;
}
void EmberlokBridge::link_khz(uint16_t khz) {
  std::lock_guard lock(mutex_);
  link_khz_ = khz;
  // Mirrored into STATUS bytes 13 and 14, low byte first. A non-zero rate also turns on the link
  // timing in handle_message() and queue_output().
  status_[13] = static_cast<uint8_t>(khz);
  status_[14] = static_cast<uint8_t>(khz >> 8);
}
void EmberlokBridge::set_status_byte(size_t offset, uint8_t value) {
  std::lock_guard lock(mutex_);
  status_.at(offset) = value;
  status_fixed_.at(offset) = true;
}
void EmberlokBridge::set_clock(const base::Clock* clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock;
  // Model times given to send_data() and recorded by bulk_out() are measured from this moment.
  if (clock) clock_start_ = clock->now();
}

// Target 2 is the right half; any other value is the left one.
SmpHalf& EmberlokBridge::half(uint8_t target) { return target == 2 ? right_ : left_; }

void EmberlokBridge::send_from(uint8_t target, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  queue_output(target, bytes);
}

void EmberlokBridge::send_event(uint8_t target, uint8_t code, uint16_t detail) {
  std::lock_guard lock(mutex_);
  const uint8_t payload[] = {code, static_cast<uint8_t>(detail), static_cast<uint8_t>(detail >> 8)};
  // Events are queued whole and ready at once, with no line cutting, noise or link delay.
  to_host_.push_back({pipe_message(2, target, payload), std::chrono::steady_clock::now()});
}

void EmberlokBridge::send_data(uint8_t target, std::span<const uint8_t> payload,
                               std::optional<std::chrono::nanoseconds> at) {
  std::lock_guard lock(mutex_);
  to_host_.push_back({pipe_message(1, target, payload), std::chrono::steady_clock::now(), at});
}

std::vector<VendorRequest> EmberlokBridge::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<HostMessage> EmberlokBridge::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}
int EmberlokBridge::bulk_writes() {
  std::lock_guard lock(mutex_);
  return bulk_writes_;
}
int EmberlokBridge::discarded_reads() {
  std::lock_guard lock(mutex_);
  return discarded_reads_;
}
bool EmberlokBridge::idle() {
  std::lock_guard lock(mutex_);
  // A front message waiting for a model-clock time counts as idle, since only the test can move
  // that clock on.
  return to_host_.empty() || to_host_.front().at.has_value();
}

bool EmberlokBridge::count_down(std::map<uint8_t, int>& knob, uint8_t request) {
  auto it = knob.find(request);
  // Counts work as follows: 0 or absent is off, positive fires that many times, negative fires
  // every time.
  if (it == knob.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

// Every control transfer passes here first: it is recorded, and a request set never to be answered
// stays pending.
bool EmberlokBridge::silent(const SetupPacket& s) {
  std::lock_guard lock(mutex_);
  requests_.push_back({s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength, {}});
  return std::ranges::find(silent_, s.bRequest) != silent_.end();
}

std::optional<int> EmberlokBridge::control_errno(const SetupPacket& s) {
  std::lock_guard lock(mutex_);
  if (count_down(faults_, s.bRequest)) return EPROTO;
  return std::nullopt;
}

std::optional<Bytes> EmberlokBridge::control(const SetupPacket& s, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  // The data phase belongs to the request silent() just recorded.
  if (!requests_.empty()) requests_.back().data.assign(data.begin(), data.end());
  if (count_down(stalls_, s.bRequest)) return std::nullopt;
  const bool in = s.device_to_host();
  // The direction bit is masked off, so 0x41 and 0xC1 both pass: vendor requests to an interface,
  // and only interface 1.
  if ((s.bmRequestType & 0x7F) != 0x41 || s.wIndex != 1) return std::nullopt;
  switch (s.bRequest) {
    case 0x80:  // BEGIN: refused while a session is open
      if (in || session_ == kSessionActive) return std::nullopt;
      // The outcome is chosen at BEGIN, and status_reply() applies it after its pending reads.
      opening_ = begins_.empty() ? BeginOutcome{} : begins_.front();
      if (begins_.size() > 1) begins_.pop_front();
      session_ = kSessionPending;
      session_error_ = 0;
      pending_reads_ = opening_.pending;
      md_released_ = false;
      return Bytes{};
    case 0x81:
      selected_ = static_cast<uint8_t>(s.wValue);
      return Bytes{};
    case 0x82:  // END
      session_ = kSessionIdle;
      session_error_ = 0;
      return Bytes{};
    case 0x84:  // RELEASE_MD
      md_released_ = true;
      return Bytes{};
    case 0x85:  // RESET_TARGET
      if (s.wValue > 2) return std::nullopt;
      ++target_resets_[static_cast<uint8_t>(s.wValue)];
      if (s.wValue == 0) {
        // The hook runs with mutex_ held, so it must not call back into the bridge.
        if (reset_self_) reset_self_();
      } else if (s.wValue == 2 || md_released_) {
        half_state_[s.wValue - 1] = kHalfApp;  // a left half still held by MD comes back in MCUboot
      }
      return Bytes{};
    case 0x83:
      if (!in) return std::nullopt;
      return status_reply();
    case 0x86:
      if (in || data.size() < 32) return std::nullopt;
      // With stall_repeat, a new confirm is refused until the previous one has answered done.
      if (script_.stall_repeat && !confirm_done_) return std::nullopt;
      confirm_hash_.assign(data.begin(), data.end());
      if (!scripts_.empty()) {
        script_ = scripts_.front();
        if (scripts_.size() > 1) scripts_.pop_front();
      }
      // The low byte of wValue names the half, which is used when the script gives no target.
      confirm_half_ = static_cast<uint8_t>(s.wValue & 0xFF);
      confirm_polls_ = 0;
      confirm_done_ = false;
      return Bytes{};
    case 0x87:
      if (!in) return std::nullopt;
      return confirm_result();
    case 0x92: {
      if (!in) return std::nullopt;
      Bytes v{1, 1, 4, 0, 0x01};
      const std::string_view build = "a1b2c3d";
      v.insert(v.end(), build.begin(), build.end());
      v.resize(16, 0);
      return v;
    }
    default: return std::nullopt;
  }
}

bool EmberlokBridge::bulk_out_silent(uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  return endpoint == kOut && refuse_writes_;
}

void EmberlokBridge::discarded(uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  if (endpoint == kIn) ++discarded_reads_;
}

bool EmberlokBridge::bulk_out(uint8_t endpoint, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (endpoint != kOut) return false;
  ++bulk_writes_;
  const auto at = clock_ ? clock_->now() - clock_start_ : std::chrono::nanoseconds{0};
  // A message can span several writes, and one write can hold several messages. All messages
  // completed by one write share its timestamp.
  from_host_.insert(from_host_.end(), data.begin(), data.end());
  while (from_host_.size() >= 4) {
    const size_t n = from_host_[2] | (size_t{from_host_[3]} << 8);
    if (from_host_.size() < 4 + n) break;
    messages_.push_back({Bytes(from_host_.begin(), from_host_.begin() + 4 + static_cast<ptrdiff_t>(n)), at});
    const Bytes payload(from_host_.begin() + 4, from_host_.begin() + 4 + static_cast<ptrdiff_t>(n));
    const uint8_t type = from_host_[0];
    const uint8_t target = from_host_[1];
    from_host_.erase(from_host_.begin(), from_host_.begin() + 4 + static_cast<ptrdiff_t>(n));
    handle_message(type, target, payload);
  }
  return true;
}

void EmberlokBridge::handle_message(uint8_t type, uint8_t target, std::span<const uint8_t> payload) {
  // Target 0 means the one chosen with request 0x81.
  const uint8_t to = target == 0 ? selected_ : target;
  if (type == 1) {
    auto& t = transmission_[to];
    t.insert(t.end(), payload.begin(), payload.end());
    return;
  }
  // Type 1 buffers bytes for any target. A type 2 message for a target other than 1 or 2, or any
  // other type, is dropped.
  if (type != 2 || (to != 1 && to != 2)) return;
  const Bytes sent = std::exchange(transmission_[to], {});
  if (link_khz_ > 0) {
    // The request crosses the link before the half sees it.
    const auto now = std::chrono::steady_clock::now();
    // Nine bit times per byte at link_khz_ kHz: 100 bytes at 400 kHz busy the link for 2,250,000
    // ns. The request is not delayed itself; the reply's ready time starts from link_free_.
    link_free_ = std::max(now, link_free_) +
                 std::chrono::nanoseconds(sent.size() * 9 * 1'000'000'000ull / (link_khz_ * 1000ull));
  }
  const int resets = half(to).resets;
  const Bytes reply = half(to).receive(sent);
  // A change in the half's reset count means it left MCUboot.
  if (half(to).resets != resets) half_state_[to - 1] = kHalfApp;  // out of MCUboot into its application
  if (!reply.empty()) queue_output(to, reply);
}

// The half's serial output, cut into data messages: one per line, or at the offsets the seed picks.
void EmberlokBridge::queue_output(uint8_t target, std::span<const uint8_t> bytes) {
  Bytes stream;
  size_t at = 0;
  while (at < bytes.size()) {
    const auto nl = std::find(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end(), uint8_t{'\n'});
    // Each line keeps its newline. A last line without one runs to the end of the bytes.
    const size_t end = nl == bytes.end() ? bytes.size() : static_cast<size_t>(nl - bytes.begin()) + 1;
    if (noise_) stream.insert(stream.end(), kNoise.begin(), kNoise.end());
    stream.insert(stream.end(), bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(end));
    // With seed 0, "a\nb" becomes two messages, "a\n" and "b", each ready once the link has
    // carried it.
    if (seed_ == 0) {
      auto ready = std::chrono::steady_clock::now();
      if (link_khz_ > 0) {
        link_free_ = std::max(ready, link_free_) +
                     std::chrono::nanoseconds(stream.size() * 9 * 1'000'000'000ull / (link_khz_ * 1000ull));
        ready = link_free_;
      }
      to_host_.push_back({pipe_message(1, target, stream), ready});
      stream.clear();
    }
    at = end;
  }
  // With a seed, the whole output, noise included, is cut into random pieces of 1 to 1024 bytes,
  // ready at once with no link delay.
  for (size_t cut = 0; cut < stream.size();) {
    const size_t n = std::min<size_t>(stream.size() - cut, std::uniform_int_distribution<size_t>(1, kMaxPayload)(rng_));
    to_host_.push_back({pipe_message(1, target, std::span(stream).subspan(cut, n)), std::chrono::steady_clock::now()});
    cut += n;
  }
}

std::optional<Bytes> EmberlokBridge::bulk_in(uint8_t endpoint, size_t max_length) {
  std::lock_guard lock(mutex_);
  if (endpoint != kIn || to_host_.empty() || max_length == 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (to_host_.front().ready > now) return std::nullopt;
  // A message with a model-clock time is held while no clock is set.
  if (const auto at = to_host_.front().at; at && (!clock_ || clock_->now() - clock_start_ < *at)) return std::nullopt;
  if (seed_ == 0) {
    Bytes m = std::move(to_host_.front().bytes);
    to_host_.pop_front();
    return m;
  }
  // A read of arbitrary length that may end inside a message or hold several.
  size_t want = std::uniform_int_distribution<size_t>(1, max_length)(rng_);
  Bytes out;
  // Stops at the first message not yet ready, so order is kept.
  while (want > 0 && !to_host_.empty() && to_host_.front().ready <= now) {
    Bytes& front = to_host_.front().bytes;
    const size_t n = std::min(want, front.size());
    out.insert(out.end(), front.begin(), front.begin() + static_cast<ptrdiff_t>(n));
    front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(n));
    want -= n;
    if (front.empty()) to_host_.pop_front();
  }
  return out;
}

}  // namespace sim
