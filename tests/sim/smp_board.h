#pragma once
// An SMP board in a process of its own: tests/sim/smp_board.py (MCUboot's slots behind the MCUmgr
// OS and image groups and the update-session group), started here by process id and stopped by it
// in the destructor. With `with_right` the same process holds the keyboard's right half too, behind
// the left half's relay route (`right()`), and the left half's update session follows both. Frames go to it over its standard input and its answers come back over its
// standard output, each message a kind byte and a big-endian 32-bit length before the body.
//
// Each request is answered at once (the model sleeps only for its "rate" knob, a benchmark's link
// rate); what the board saw (headers, keys in order) can be read back. A request payload that is
// not in the form cbor2 writes is reported as a test failure.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace sim {

class SmpBoard;

// What the board sends back for one frame: its chunks in order (none: silence), and whether its end
// of the link went away (a half restarting drops the Bluetooth link).
struct SmpAnswer {
  std::vector<std::vector<uint8_t>> chunks;
  bool dropped = false;
};

// The controls of one half of the board.
class SmpSide {
 public:
  using Bytes = std::vector<uint8_t>;
  using json = nlohmann::json;

  // One whole SMP frame from the host to this half; the chunks the board sends back, in order.
  std::vector<Bytes> exchange(std::span<const uint8_t> frame) { return answer(frame).chunks; }
  SmpAnswer answer(std::span<const uint8_t> frame);

  // Sets this half's knobs (see smp_board.py); a null value removes one, null knobs set nothing.
  void set(const json& knobs);
  // What it recorded: {"requests": [{"op", "flags", "len", "group", "seq", "id", "keys", "body"}...],
  // "errors": [...], "uploads": [{"len", "sha_ok", "hash", "sha"}...]}.
  json records();
  std::vector<json> requests() { return records()["requests"].get<std::vector<json>>(); }
  // Its slots ({"hash", "version", "confirmed", "pending", "permanent", "sha"} or null), restarts,
  // whether it is gone or away, the open session's id (the left half's).
  json state();

  // Puts an image in a slot as a flasher would (slot 0 confirmed unless said otherwise).
  void install(int slot, std::span<const uint8_t> image, std::optional<bool> confirmed = std::nullopt);
  // As if an earlier upload of `image` had stopped after `upto` bytes.
  void hold(std::span<const uint8_t> image, size_t upto);
  // Marks the image in slot 1 for test at the next restart (for good with `permanent`).
  void mark(bool permanent = false);
  // Confirms the running image when its hash is `hash` (any hash when empty); false otherwise.
  bool confirm(std::span<const uint8_t> hash = {});
  // A restart as MCUboot does it: a slot marked for test boots, an unconfirmed one reverts.
  void restart();
  // A half that was set never to come back, or is away, answers again.
  void wake();
  // The half goes away now, without a restart, as the knob "away" says: {"seconds": s} or
  // {"requests": n} (out of range for a while).
  void go_away(const json& away);
  // The hash in an image's TLV area, as the board reads it (empty when it finds none).
  Bytes tlv_hash(std::span<const uint8_t> image);
  // The hash of the image running in slot 0.
  Bytes running_hash();

 protected:
  SmpSide(SmpBoard& board, bool right) : board_(&board), right_(right) {}
  ~SmpSide() = default;

 private:
  json command(json c);

  SmpBoard* board_;
  bool right_;
};

// The board; its own controls are the left half's.
class SmpBoard : public SmpSide {
 public:
  explicit SmpBoard(std::string name = "board", bool with_right = false);
  ~SmpBoard();
  SmpBoard(const SmpBoard&) = delete;
  SmpBoard& operator=(const SmpBoard&) = delete;

  // The right half (a board made `with_right`).
  SmpSide& right() { return right_side_; }
  // Each frame carries this clock's time, for knobs counted in the test's time ("away" seconds).
  void set_clock(const base::Clock* clock);

  static Bytes from_hex(const std::string& hex);
  static std::string to_hex(std::span<const uint8_t> bytes);

 private:
  friend class SmpSide;
  struct RightSide final : SmpSide {
    explicit RightSide(SmpBoard& board) : SmpSide(board, true) {}
  };

  SmpAnswer frame(bool right, std::span<const uint8_t> frame);
  json command(const json& c);
  void put(char kind, std::span<const uint8_t> body);
  std::optional<std::pair<char, Bytes>> get();

  std::mutex mutex_;
  std::string name_;
  RightSide right_side_{*this};
  const base::Clock* clock_ = nullptr;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace sim
