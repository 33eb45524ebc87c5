#pragma once
// The wireless keyboard's STM32 as its board's firmware-update service shows it, independent of the
// plumbing: commands in, image bytes in, status reads, and the status notifications it sends back.
//
// Commands: STATUS (0x03) and REBOOT (0x04) of one byte, START (0x01, size and CRC-32 as u32 little
// endian). Each is answered by one notification of status byte, fault byte and the bytes received
// so far (u32 little endian). Status: 0 idle, 1 ready, 2 done, 3 error, 4 not in the bootloader;
// fault: 0 none, 1 erase, 2 write, 3 locked, 4 bad length, 5 verify, 6 could not enter the bootloader.
// The image is kept and its announced CRC-32 checked with the board's own table.
//
// Time is the clock it is given: the erase, the link's rate and a bootloader that arrives late are
// read from it and slept on it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace sim {

// The board's CRC-32 (IEEE 802.3), from its own table.
uint32_t board_crc32(const std::vector<uint8_t>& bytes);

struct Stm32DfuKnobs {
  bool in_bootloader = true;  // the STM32 runs its bootloader from the start
  // From the application: none never reaches the bootloader; zero is there when REBOOT answers;
  // more arrives that long after the first STATUS (REBOOT answers "could not enter").
  std::optional<std::chrono::nanoseconds> arrival = std::chrono::nanoseconds::zero();
  bool locked = false;        // every answer carries the fault "locked"
  bool bad_length = false;    // START is refused with "bad length"
  bool verify = false;        // the check fails whatever the CRC
  bool start_done = false;    // START answered "done"
  bool silent_check = false;  // nothing after the last image byte; reads stay "ready"
  size_t silent_command = 0;  // the n-th command (counted from 1) gets no answer at all
  bool failing_reads = false;  // every status read fails as a broken link's does
  size_t drop_data_after = 0;  // the board closes its image-data socket once it took this many writes
  std::chrono::nanoseconds erase_time{0};
  uint64_t link_rate = 0;  // image bytes per second over the air; 0 takes no time
};

class Stm32Dfu {
 public:
  using Bytes = std::vector<uint8_t>;
  using Knobs = Stm32DfuKnobs;

  Stm32Dfu(base::Clock& clock, Knobs knobs = {});

  // A command's answer (a scripted one first, when there is one); none for a command left unanswered.
  std::optional<Bytes> command(const Bytes& bytes);
  // Image bytes; the answer to the last of them, unless the check is silent.
  std::optional<Bytes> data(const Bytes& bytes);
  // The status characteristic's value (a scripted one first, when there is one).
  Bytes read();

  void script_commands(std::vector<Bytes> replies);
  void script_reads(std::vector<Bytes> values);

  [[nodiscard]] std::vector<Bytes> commands() const;
  [[nodiscard]] Bytes image() const;
  [[nodiscard]] std::optional<uint32_t> announced_crc() const;
  [[nodiscard]] size_t image_writes() const;
  [[nodiscard]] size_t reads() const;
  [[nodiscard]] size_t reads_while_streaming() const;
  [[nodiscard]] bool in_bootloader() const;
  [[nodiscard]] const Knobs& knobs() const { return knobs_; }

 private:
  [[nodiscard]] Bytes status_value(uint8_t status, uint8_t fault) const;

  base::Clock& clock_;
  Knobs knobs_;
  mutable std::mutex mutex_;
  std::deque<Bytes> command_script_, read_script_;
  std::vector<Bytes> commands_;
  bool bootloader_ = true;
  std::optional<base::SteadyTime> first_status_;
  uint8_t status_ = 0, fault_ = 0;
  std::optional<uint32_t> length_, crc_;
  Bytes image_;
  size_t image_writes_ = 0, reads_ = 0, reads_streaming_ = 0;
};

}  // namespace sim
