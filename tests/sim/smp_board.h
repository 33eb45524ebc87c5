#pragma once
// An SMP board in a process of its own: tests/sim/smp_board.py (MCUboot's slots behind the MCUmgr
// OS and image groups and the update-session group), started here by process id and stopped by it
// in the destructor. Frames go to it over its standard input and its answers come back over its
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

namespace sim {

class SmpBoard {
 public:
  using Bytes = std::vector<uint8_t>;
  using json = nlohmann::json;

  explicit SmpBoard(std::string name = "board");
  ~SmpBoard();
  SmpBoard(const SmpBoard&) = delete;
  SmpBoard& operator=(const SmpBoard&) = delete;

  // One whole SMP frame from the host; the chunks the board sends back, in order (none: silence).
  std::vector<Bytes> exchange(std::span<const uint8_t> frame);

  // Sets knobs (see smp_board.py); a null value removes one, null knobs set nothing.
  void set(const json& knobs);
  // What it recorded: {"requests": [{"op", "flags", "len", "group", "seq", "id", "keys", "body"}...],
  // "errors": [...], "uploads": [{"len", "sha_ok", "hash", "sha"}...]}.
  json records();
  std::vector<json> requests() { return records()["requests"].get<std::vector<json>>(); }
  // Its slots ({"hash", "version", "confirmed", "pending", "permanent", "sha"} or null), restarts,
  // whether it is gone, the open session's id.
  json state();

  // Puts an image in a slot as a flasher would (slot 0 confirmed unless said otherwise).
  void install(int slot, std::span<const uint8_t> image, std::optional<bool> confirmed = std::nullopt);
  // As if an earlier upload of `image` had stopped after `upto` bytes.
  void hold(std::span<const uint8_t> image, size_t upto);
  // Confirms the running image when its hash is `hash` (any hash when empty); false otherwise.
  bool confirm(std::span<const uint8_t> hash = {});
  // A restart as MCUboot does it: a slot marked for test boots, an unconfirmed one reverts.
  void restart();
  // A board that was set never to come back answers again.
  void wake();
  // The hash in an image's TLV area, as the board reads it (empty when it finds none).
  Bytes tlv_hash(std::span<const uint8_t> image);
  // The hash of the image running in slot 0.
  Bytes running_hash();

  static Bytes from_hex(const std::string& hex);
  static std::string to_hex(std::span<const uint8_t> bytes);

 private:
  json command(const json& c);
  void put(char kind, std::span<const uint8_t> body);
  std::optional<std::pair<char, Bytes>> get();

  std::mutex mutex_;
  std::string name_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace sim
