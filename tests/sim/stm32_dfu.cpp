/*
 * Models the board's update service, with all of its state under one mutex. command handles
 * STATUS, REBOOT and START; data takes image bytes after an accepted START and checks the CRC-32
 * once the announced length is in; read reports the status characteristic. Queued scripted replies
 * and reads are returned ahead of the model's own answers, while the model's state still changes
 * underneath them. The erase and link delays are slept on the given clock, and the accessors let a
 * test see what the host sent.
 */
#include "sim/stm32_dfu.h"

#include <array>

namespace sim {
namespace {

constexpr uint8_t kIdle = 0, kReady = 1, kDone = 2, kError = 3, kNotReady = 4;
constexpr uint8_t kNoFault = 0, kLocked = 3, kBadLength = 4, kVerify = 5, kEnter = 6;
constexpr uint8_t kStartCommand = 0x01, kStatusCommand = 0x03, kRebootCommand = 0x04;
// The largest image that START accepts, 240 KiB.
constexpr uint32_t kFlashSize = 245760;

// The standard reflected table: each entry is its index run through eight shifts with the reversed
// IEEE polynomial.
std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // Reads a little-endian u32 at the given offset; the caller makes sure four bytes are there.
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

}  // namespace

uint32_t board_crc32(const std::vector<uint8_t>& bytes) {
  static const auto table = crc_table();
  // The CRC starts and ends with all ones, as the IEEE CRC-32 does, with one table lookup per
  // byte.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Stm32Dfu::Stm32Dfu(base::Clock& clock, Knobs knobs)
    : clock_(clock), knobs_(knobs), bootloader_(knobs.in_bootloader), status_(bootloader_ ? kIdle : kNotReady) {}

void Stm32Dfu::script_commands(std::vector<Bytes> replies) {
  std::lock_guard lock(mutex_);
  command_script_.insert(command_script_.end(), replies.begin(), replies.end());
}

void Stm32Dfu::script_reads(std::vector<Bytes> values) {
  std::lock_guard lock(mutex_);
  read_script_.insert(read_script_.end(), values.begin(), values.end());
}

std::vector<Stm32Dfu::Bytes> Stm32Dfu::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}
Stm32Dfu::Bytes Stm32Dfu::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}
std::optional<uint32_t> Stm32Dfu::announced_crc() const {
  std::lock_guard lock(mutex_);
  return crc_;
}
size_t Stm32Dfu::image_writes() const {
  std::lock_guard lock(mutex_);
  return image_writes_;
}
size_t Stm32Dfu::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
size_t Stm32Dfu::reads_while_streaming() const {
  std::lock_guard lock(mutex_);
  return reads_streaming_;
}
bool Stm32Dfu::in_bootloader() const {
  std::lock_guard lock(mutex_);
  return bootloader_;
}

Stm32Dfu::Bytes Stm32Dfu::status_value(uint8_t status, uint8_t fault) const {
  const auto done = static_cast<uint32_t>(image_.size());
  // Six bytes: status, fault (locked overrides it), then the bytes received so far, little endian;
  // 300 bytes gives 2C 01 00 00.
  return {status, knobs_.locked ? kLocked : fault, static_cast<uint8_t>(done), static_cast<uint8_t>(done >> 8),
          static_cast<uint8_t>(done >> 16), static_cast<uint8_t>(done >> 24)};
}

std::optional<Stm32Dfu::Bytes> Stm32Dfu::command(const Bytes& bytes) {
  std::optional<Bytes> scripted;
  Bytes own;
  std::chrono::nanoseconds erase{0};
  {
    std::lock_guard lock(mutex_);
    // Each command is recorded first, so a silent one still counts and leaves the script
    // untouched; silent_command is compared with the count after recording, and zero never
    // matches.
    commands_.push_back(bytes);
    if (commands_.size() == knobs_.silent_command) return std::nullopt;
    if (!command_script_.empty()) {
      scripted = std::move(command_script_.front());
      command_script_.pop_front();
    }
    const uint8_t code = bytes.empty() ? 0 : bytes[0];
    if (code == kStatusCommand) {
      // A late arrival is timed from the first STATUS; once that long has passed, the next STATUS
      // finds the bootloader idle.
      if (!first_status_) first_status_ = clock_.now();
      if (!bootloader_ && knobs_.arrival && *knobs_.arrival > std::chrono::nanoseconds::zero() &&
          clock_.now() - *first_status_ >= *knobs_.arrival) {
        bootloader_ = true;
        status_ = kIdle;
      }
      own = status_value(status_, fault_);
    } else if (code == kRebootCommand) {
      // Only an arrival of zero lets REBOOT enter the bootloader; a later or absent arrival
      // answers not ready with "could not enter".
      if (!bootloader_ && knobs_.arrival == std::chrono::nanoseconds::zero()) {
        bootloader_ = true;
        status_ = kIdle;
      }
      own = bootloader_ ? status_value(status_, fault_) : status_value(kNotReady, kEnter);
    } else if (code == kStartCommand && bytes.size() == 9) {
      const uint32_t length = le32(bytes, 1);
      if (!bootloader_) {
        own = status_value(kNotReady, kNoFault);
      } else if (knobs_.bad_length || length == 0 || length > kFlashSize) {
        status_ = kError;
        fault_ = kBadLength;
        own = status_value(status_, fault_);
      } else {
        length_ = length;
        crc_ = le32(bytes, 5);
        image_.clear();
        status_ = kReady;
        fault_ = kNoFault;
        // An accepted START leaves own empty, and its answer is built after the erase, when the
        // image size is zero.
        erase = knobs_.erase_time;
      }
    } else {
      own = status_value(kError, kBadLength);
    }
  }
  // The erase takes its time before the STM32 answers.
  if (erase > std::chrono::nanoseconds::zero()) clock_.sleep_for(erase);
  if (own.empty()) {
    std::lock_guard lock(mutex_);
    // The answer is ready, or done when start_done is set.
    own = status_value(knobs_.start_done ? kDone : kReady, kNoFault);
  }
  return scripted ? std::move(*scripted) : std::move(own);
}

std::optional<Stm32Dfu::Bytes> Stm32Dfu::data(const Bytes& bytes) {
  if (knobs_.link_rate)
    clock_.sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(bytes.size() * 1'000'000'000ull / knobs_.link_rate)));
  std::lock_guard lock(mutex_);
  // Every write is counted, even one that is ignored because no START was accepted.
  ++image_writes_;
  if (status_ != kReady || !length_) return std::nullopt;
  image_.insert(image_.end(), bytes.begin(), bytes.end());
  if (image_.size() < *length_) return std::nullopt;
  // More bytes than announced also fail: announcing 1000 and sending 1024 ends in error with
  // verify.
  const bool good = !knobs_.verify && image_.size() == *length_ && board_crc32(image_) == *crc_;
  status_ = good ? kDone : kError;
  fault_ = good ? kNoFault : kVerify;
  // The status still becomes done or error; only the notification is withheld.
  if (knobs_.silent_check) return std::nullopt;
  return status_value(status_, fault_);
}

Stm32Dfu::Bytes Stm32Dfu::read() {
  std::lock_guard lock(mutex_);
  ++reads_;
  // Counts the reads made while an accepted image is still arriving.
  if (length_ && status_ == kReady && image_.size() < *length_) ++reads_streaming_;
  if (!read_script_.empty()) {
    auto value = std::move(read_script_.front());
    read_script_.pop_front();
    return value;
  }
  // With a silent check, done reads back as ready.
  return status_value(status_ == kDone && knobs_.silent_check ? kReady : status_, fault_);
}

}  // namespace sim
