// The two writers of the update over Bluetooth on a modelled link, in virtual time
// (run: build/bench/ble_update).
//
// The link: ATT MTU 247 (244 bytes per packet), a 15 ms connection interval and 4 packets each way
// per connection event, so 976 bytes per 15 ms (65,067 B/s) is its capacity. A write without
// response goes out in the next event with a free packet; a write with response and a read take
// the next event with a free packet and are answered in the event after it; a notification goes
// out the other way in the next event with a free packet after the one that brought what it answers. The links are in-process GattLinks
// charging that time on a virtual clock, so the figures are the protocols' (what they send and
// when they wait), not those of BlueZ's stand-in.
//
// 1. The STM32's image (245,760 bytes) with the DFU client: throughput of the stream (the first
//    to the last image byte) as a fraction of capacity, and of the whole write (START to the
//    check); image writes per chunk; status reads per image. The STM32 model erases in no time.
// 2. A half's image (245,760 bytes) with the SMP upload through GattSmpTransport, an SmpBoard
//    answering, at a request limit of one write, of five writes and of the board's buf_size.
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>

#include "base/sha256.h"
#include "dorn/ble/dfu/dfu_client.h"
#include "dorn/smp/smp_client.h"
#include "dorn/smp/gatt_transport.h"
#include "dorn/smp/img.h"
#include "sim/smp_board.h"
#include "sim/stm32_dfu.h"
#include "sim/virtual_clock.h"

namespace {

using namespace std::chrono;
using Bytes = std::vector<uint8_t>;
using dorn::core::BleError;

constexpr size_t kPayload = 244;
constexpr nanoseconds kInterval = 15ms;
constexpr size_t kPacketsPerEvent = 4;
constexpr double kCapacity = double(kPayload * kPacketsPerEvent) / duration<double>(kInterval).count();
constexpr size_t kImage = 245760;

// One direction of the connection: connection events every interval, a few packets each.
class Direction {
 public:
  explicit Direction(sim::VirtualClock& clock) : origin_(clock.now()) {}
  // The time of the next event with a free packet at `from` or later, which the packet takes.
  base::SteadyTime take(base::SteadyTime from) {
    const auto since = from - origin_;
    auto event = static_cast<uint64_t>((since + kInterval - nanoseconds(1)) / kInterval);
    if (event < event_) event = event_;
    if (event == event_ && used_ == kPacketsPerEvent) ++event;
    if (event != event_) used_ = 0;
    event_ = event;
    ++used_;
    return origin_ + event * kInterval;
  }

 private:
  base::SteadyTime origin_;
  uint64_t event_ = 0;
  size_t used_ = 0;
};

struct Air {
  explicit Air(sim::VirtualClock& c) : clock(c), up(c), down(c) {}
  sim::VirtualClock& clock;
  Direction up;    // host to board
  Direction down;  // board to host
  size_t packets_up = 0;
};

// What the board's side does with a link's traffic.
struct BoardSide {
  virtual ~BoardSide() = default;
  virtual void written(const Bytes& bytes) = 0;
  virtual Bytes read() { return {}; }
};

// A characteristic on the modelled air. Notifications are queued with the time they arrive.
class AirLink final : public dorn::core::GattLink {
 public:
  AirLink(Air& air, bool with_response) : air_(air), with_response_(with_response) {}
  void attach(BoardSide* board) { board_ = board; }

  size_t mtu() const override { return kPayload; }
  std::expected<Bytes, BleError> read() override {
    const auto sent = air_.up.take(air_.clock.now());
    ++air_.packets_up;
    ++reads;
    air_.clock.sleep_until(sent + kInterval);
    return board_->read();
  }
  std::expected<void, BleError> write(std::span<const uint8_t> bytes) override {
    if (bytes.size() > kPayload) return std::unexpected(BleError::platform("too long"));
    const auto sent = air_.up.take(air_.clock.now());
    ++air_.packets_up;
    ++writes;
    air_.clock.sleep_until(with_response_ ? sent + kInterval : sent);
    board_->written(Bytes(bytes.begin(), bytes.end()));
    return {};
  }
  std::expected<std::optional<Bytes>, BleError> recv(nanoseconds limit) override {
    const auto deadline = air_.clock.now() + limit;
    if (queue_.empty() || queue_.front().first > deadline) {
      air_.clock.sleep_until(deadline);
      return std::nullopt;
    }
    air_.clock.sleep_until(queue_.front().first);
    auto bytes = std::move(queue_.front().second);
    queue_.pop_front();
    return bytes;
  }
  // From the board: out in pieces of a packet, the first in the event after the one that brought
  // what it answers (the board has the time between the two to answer).
  void notify(const Bytes& bytes) {
    for (size_t at = 0; at < bytes.size() || at == 0; at += kPayload) {
      const auto end = std::min(bytes.size(), at + kPayload);
      queue_.emplace_back(air_.down.take(air_.clock.now() + nanoseconds(1)), Bytes(bytes.begin() + static_cast<ptrdiff_t>(at),
                                                  bytes.begin() + static_cast<ptrdiff_t>(end)));
      if (end == bytes.size()) break;
    }
  }

  size_t writes = 0, reads = 0;

 private:
  Air& air_;
  bool with_response_;
  BoardSide* board_ = nullptr;
  std::deque<std::pair<base::SteadyTime, Bytes>> queue_;
};

Bytes random_image(size_t size) {
  std::mt19937 gen(5);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// An MCUboot image of `size` bytes in all: header, body, and the TLV area with its SHA-256 entry.
Bytes mcuboot_image(size_t size) {
  constexpr size_t kHeader = 32, kTlv = 4 + 4 + 32;
  auto le16 = [](Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto le32 = [&](Bytes& b, uint32_t v) { le16(b, uint16_t(v)), le16(b, uint16_t(v >> 16)); };
  const auto body = random_image(size - kHeader - kTlv);
  Bytes img;
  le32(img, 0x96f3b83d), le32(img, 0), le16(img, kHeader), le16(img, 0), le32(img, uint32_t(body.size())), le32(img, 0);
  img.insert(img.end(), {2, 1, 0, 0});
  img.resize(kHeader, 0);
  img.insert(img.end(), body.begin(), body.end());
  const auto digest = base::sha256(img);
  le16(img, 0x6907), le16(img, uint16_t(kTlv)), le16(img, 0x10), le16(img, 32);
  img.insert(img.end(), digest.begin(), digest.end());
  return img;
}

void stm32_image() {
  sim::VirtualClock clock;
  Air air(clock);
  sim::Stm32Dfu stm32(clock);
  auto command = std::make_unique<AirLink>(air, true);
  auto data = std::make_unique<AirLink>(air, false);
  auto status = std::make_unique<AirLink>(air, false);
  struct Commands : BoardSide {
    sim::Stm32Dfu& s;
    AirLink& status;
    Commands(sim::Stm32Dfu& s, AirLink& st) : s(s), status(st) {}
    void written(const Bytes& b) override {
      if (auto answer = s.command(b)) status.notify(*answer);
    }
  } commands(stm32, *status);
  struct Data : BoardSide {
    sim::Stm32Dfu& s;
    AirLink& status;
    Data(sim::Stm32Dfu& s, AirLink& st) : s(s), status(st) {}
    void written(const Bytes& b) override {
      if (auto answer = s.data(b)) status.notify(*answer);
    }
  } image_side(stm32, *status);
  struct Status : BoardSide {
    sim::Stm32Dfu& s;
    explicit Status(sim::Stm32Dfu& s) : s(s) {}
    void written(const Bytes&) override {}
    Bytes read() override { return s.read(); }
  } status_side(stm32);
  command->attach(&commands);
  data->attach(&image_side);
  status->attach(&status_side);
  auto* data_link = data.get();
  auto* status_link = status.get();
  dorn::ble::dfu::DfuClient client(std::move(command), std::move(data), std::move(status), clock);

  if (!client.ensure_bootloader([](const auto&) {})) {
    std::printf("stm32: no bootloader\n");
    return;
  }
  const auto image = random_image(kImage);
  base::SteadyTime started = clock.now(), first{}, last{};
  auto done = client.write_image(image, [&](const dorn::ble::dfu::DfuTransfer& t) {
    using Phase = dorn::ble::dfu::DfuTransfer::Phase;
    if (t.phase == Phase::Writing && t.done == 0) first = clock.now();
    if (t.phase == Phase::Writing && t.done == t.total) last = clock.now();
  });
  const auto ended = clock.now();
  if (!done) {
    std::printf("stm32: %s\n", done.error().text().c_str());
    return;
  }
  const double stream = duration<double>(last - first).count();
  const double whole = duration<double>(ended - started).count();
  const size_t chunks = (kImage + client.chunk() - 1) / client.chunk();
  std::printf("STM32 image over DFU, %zu bytes, %zu bytes per write\n", kImage, client.chunk());
  std::printf("  stream: %.3f s, %.0f B/s, %.3f of the link's %.0f B/s\n", stream, kImage / stream,
              kImage / stream / kCapacity, kCapacity);
  std::printf("  START to check: %.3f s, %.0f B/s, %.3f of capacity\n", whole, kImage / whole,
              kImage / whole / kCapacity);
  std::printf("  image writes per chunk: %.2f (%zu writes, %zu chunks); status reads per image: %zu\n",
              double(data_link->writes) / double(chunks), data_link->writes, chunks, status_link->reads);
  std::printf("  board kept the image: %s\n", stm32.image() == image ? "yes" : "NO");
}

void smp_upload(const char* label, std::optional<size_t> writes_per_request) {
  sim::VirtualClock clock;
  Air air(clock);
  sim::SmpBoard board("left");
  auto link = std::make_unique<AirLink>(air, false);
  struct Smp : BoardSide {
    sim::SmpBoard& board;
    AirLink& link;
    Bytes in;
    size_t requests = 0;
    Smp(sim::SmpBoard& b, AirLink& l) : board(b), link(l) {}
    void written(const Bytes& b) override {
      in.insert(in.end(), b.begin(), b.end());
      while (in.size() >= 8) {
        const size_t len = 8 + ((size_t{in[2]} << 8) | in[3]);
        if (in.size() < len) break;
        const Bytes frame(in.begin(), in.begin() + static_cast<ptrdiff_t>(len));
        in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(len));
        ++requests;
        for (const auto& chunk : board.exchange(frame)) link.notify(chunk);
      }
    }
  } side(board, *link);
  link->attach(&side);
  auto* counted = link.get();
  dorn::smp::SmpClient client(std::make_unique<dorn::smp::GattSmpTransport>(std::move(link)), clock);
  client.request_limit = writes_per_request ? *writes_per_request * kPayload : size_t{1024};  // buf_size
  const auto image = mcuboot_image(kImage);
  const auto started = clock.now();
  auto done = dorn::smp::upload_image(client, 0, image, {});
  const double took = duration<double>(clock.now() - started).count();
  if (!done) {
    std::printf("smp %s: %s\n", label, done.error().text().c_str());
    return;
  }
  std::printf("SMP upload, %s (request limit %zu): %.3f s, %.0f B/s, %.3f of capacity, %zu requests, "
              "%.2f writes per request\n",
              label, client.request_limit, took, kImage / took, kImage / took / kCapacity, side.requests,
              double(counted->writes) / double(side.requests));
}

}  // namespace

int main() {
  stm32_image();
  smp_upload("1 write per request", 1);
  smp_upload("5 writes per request", 5);
  smp_upload("the board's buf_size", std::nullopt);
  return 0;
}
