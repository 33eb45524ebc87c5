#pragma once
// The SMP commands the updates send through an `SmpClient`: a half's image state (image management,
// group 1, id 0), the upload of an image in chunks (group 1, id 1), the board's reset (group 0,
// id 5) and the maker's update session (group 67: id 0 declares, id 2 closes; its refusals carry
// group 66).
//
// Payloads are CBOR maps with text keys, written in the order the boards expect:
//   image state   read {}                      write {"hash": bstr, "confirm": bool}
//   reset         write {}
//   upload chunk  write {"off": uint, ["image": uint, "len": uint, "sha": bstr(32),] "data": bstr}
//                 (the bracketed keys only at offset 0); the reply's "off" is where to go on
//   declare       write {"lslot", "lup", "rslot", "rup": bstr, "ver": tstr[, "redo": true]}
//   close         write {"id": uint}
// The boards write their listings with indefinite lengths and may cut a long one short inside an
// entry; the image-state reader mends a listing cut right after a key.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/smp/smp_client.h"
#include "dorn/smp/smp_error.h"

namespace dorn::smp {

// The groups these commands use, and the group whose codes the session's refusals carry.
inline constexpr uint8_t kGroupOs = 0;
inline constexpr uint8_t kGroupImage = 1;
inline constexpr uint8_t kGroupSession = 67;
inline constexpr uint16_t kGroupSessionErrors = 66;

// One entry of an image-state listing; what an entry leaves out reads as the default.
struct ImageSlot {
  std::string version;
  std::vector<uint8_t> hash;
  std::optional<uint32_t> image;
  uint32_t slot = 0;
  bool bootable = false;
  bool pending = false;
  bool confirmed = false;
  bool active = false;
  bool permanent = false;

  // The names of the set flags: active, confirmed, pending, permanent, bootable, in that order.
  [[nodiscard]] std::vector<std::string_view> flags() const;
  bool operator==(const ImageSlot&) const = default;
};

[[nodiscard]] std::expected<std::vector<ImageSlot>, SmpError> read_image_state(SmpClient& client);
// Marks the image of `hash` for test at the next restart (`confirm` false) or confirms it; the
// listing after the change.
[[nodiscard]] std::expected<std::vector<ImageSlot>, SmpError> set_image_state(SmpClient& client,
                                                                            std::span<const uint8_t> hash,
                                                                            bool confirm);
// The listing in an image-state reply payload.
[[nodiscard]] std::expected<std::vector<ImageSlot>, SmpError> read_image_listing(std::span<const uint8_t> payload);

// Asks the board to restart. A board that restarts before it answers has done what was asked.
[[nodiscard]] std::expected<void, SmpError> reset_board(SmpClient& client);

// Where an upload stands: `Writing` with the bytes the board has taken of `total`, then `Complete`
// (which counts nothing).
struct UploadProgress {
  enum class Phase : uint8_t { Writing, Complete };
  Phase phase = Phase::Writing;
  uint64_t bytes = 0;
  uint64_t total = 0;
  bool operator==(const UploadProgress&) const = default;
};
using UploadProgressFn = std::function<void(const UploadProgress&)>;

// Writes `bytes` as image `image` into the board's spare slot, resuming where the board says it
// stands. Requests fill the client's `request_limit`, which DORN_REQUEST_LIMIT and unanswered chunks
// lower for the client's later requests; DORN_UPLOAD_PACE_MS pauses after each accepted chunk.
[[nodiscard]] std::expected<void, SmpError> upload_image(SmpClient& client, uint32_t image,
                                                       std::span<const uint8_t> bytes,
                                                       const UploadProgressFn& progress);

// What the host is about to write, for the board's update session.
struct DeclareRequest {
  std::vector<uint8_t> lslot;
  std::vector<uint8_t> lup;
  std::vector<uint8_t> rslot;
  std::vector<uint8_t> rup;
  std::string ver;
  bool redo = false;  // write both halves again
};

// The board's update session, as its reply to a declaration or a close states it.
struct DeclareReply {
  std::string ver;
  std::vector<uint8_t> lhash;
  std::optional<std::vector<uint8_t>> rtag;
  uint8_t next = 0;       // the board's next step, 0 to 4 (4: anything from 4 up)
  uint32_t next_raw = 0;  // the low 32 bits of "next" as sent
  uint32_t id = 0;
  uint32_t ttl = 0;
  bool open = false;
  bool ldone = false;
  bool rdone = false;
  bool rseen = false;
  bool guard = true;
  bool operator==(const DeclareReply&) const = default;
};

[[nodiscard]] std::vector<uint8_t> encode_declare(const DeclareRequest& request);
[[nodiscard]] std::expected<DeclareReply, SmpError> declare_update(SmpClient& client, const DeclareRequest& request);
// Ends the update session `id`.
[[nodiscard]] std::expected<DeclareReply, SmpError> close_update(SmpClient& client, uint32_t id);
// The session state in a declare or close reply payload.
[[nodiscard]] std::expected<DeclareReply, SmpError> read_declare_reply(std::span<const uint8_t> payload);

}  // namespace dorn::smp
