// The STM32's update over Bluetooth, driven by the board's replies on its status characteristic.
//
// The input gives the image-data link's MTU and the image's size, then what the status link does at
// each notification wait or read: a reply (0 to 8 bytes), silence until the wait's end, or the link
// failing; once the input is used up the link stays silent and reads fail. Every wait takes no real
// time. Invariants: the run ends; every transfer event is the STM32's, with its phases in order and
// never more bytes than the image's; a run that succeeds has written the whole image and ends with
// the transfer complete; a run that fails after the STM32 started has the STM32 fail last; a failure
// has a message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "check.h"
#include "dorn/ble/dfu/dfu_client.h"
#include "dorn/update/ble_stm32.h"
#include "driver.h"

namespace {

using namespace dorn;
namespace ev = dorn::update::update_event;

// The board's side of the three links, as the input says.
struct Board {
  fuzz::Pieces input;
  fuzz::JumpingClock& clock;

  // A reply, nothing (silence), or the link's failure.
  enum class Does { Reply, Silence, Fail };
  std::pair<Does, std::vector<uint8_t>> next() {
    if (input.empty()) return {Does::Silence, {}};
    const uint8_t tag = input.byte();
    if (tag == 0xFF) return {Does::Fail, {}};
    if (tag >= 0xF0) return {Does::Silence, {}};
    return {Does::Reply, input.take(tag % 9)};
  }
};

class Link final : public core::GattLink {
 public:
  Link(Board& board, size_t mtu) : board_(board), mtu_(mtu) {}
  size_t mtu() const override { return mtu_; }
  std::expected<std::vector<uint8_t>, core::BleError> read() override {
    if (board_.input.empty()) return std::unexpected(core::BleError::platform("the board is gone"));
    auto [does, bytes] = board_.next();
    if (does != Board::Does::Reply) return std::unexpected(core::BleError::platform("the read failed"));
    return bytes;
  }
  std::expected<void, core::BleError> write(std::span<const uint8_t>) override { return {}; }
  std::expected<std::optional<std::vector<uint8_t>>, core::BleError> recv(std::chrono::nanoseconds limit) override {
    auto [does, bytes] = board_.next();
    if (does == Board::Does::Fail) return std::unexpected(core::BleError::platform("the link ended"));
    if (does == Board::Does::Silence) {
      board_.clock.jump(board_.clock.now() + limit);
      return std::optional<std::vector<uint8_t>>();
    }
    return std::optional(std::move(bytes));
  }

 private:
  Board& board_;
  size_t mtu_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::JumpingClock clock;
  Board board{fuzz::Pieces(data, size), clock};
  const size_t mtu = board.input.byte();
  const size_t image_size = (board.input.byte() | board.input.byte() << 8) % 4096;
  std::vector<uint8_t> image(image_size);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);

  std::vector<update::UpdateEvent> events;
  update::ProgressReporter reporter([&](const update::UpdateEvent& e) { events.push_back(e); });
  ble::dfu::DfuClient client(std::make_unique<Link>(board, 20), std::make_unique<Link>(board, mtu),
                             std::make_unique<Link>(board, 20), clock);
  client.reply_wait = std::chrono::seconds(10);
  const auto done = update::update_stm32_through(client, image, reporter, clock);

  uint8_t phase = 0;
  bool started = false, wrote_all = false;
  for (const auto& e : events) {
    if (std::holds_alternative<ev::ChipStarted>(e)) started = true;
    const auto* t = std::get_if<ev::Transfer>(&e);
    if (t == nullptr) continue;
    FUZZ_CHECK(started && t->chip == update::kChipStm32);
    FUZZ_CHECK(t->phase >= phase && t->phase <= update::kTransferComplete);
    phase = t->phase;
    if (t->phase <= update::kTransferWriting) FUZZ_CHECK(t->total == image.size() && t->bytes <= t->total);
    if (t->phase == update::kTransferWriting && t->bytes == image.size()) wrote_all = true;
  }
  if (done) {
    FUZZ_CHECK(wrote_all && phase == update::kTransferComplete);
    FUZZ_CHECK(std::holds_alternative<ev::Transfer>(events.back()));
  } else {
    FUZZ_CHECK(done.error() != nullptr && !update::update_error_from(done.error()).message.empty());
    if (started) FUZZ_CHECK(std::holds_alternative<ev::ChipFailed>(events.back()));
  }
  return 0;
}
