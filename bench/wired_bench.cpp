// The cable path to the wireless keyboard's updater, measured against the Emberlok bridge model
// through the real libusb (run under umockdev-wrapper: umockdev-wrapper build/bench/wired_bench).
//
// 1. Throughput: a 240 KiB image uploaded into each half by the SMP client's image upload, the
//    model pacing the halves' traffic at the I2C rate its status reports (9 bit times per byte).
//    Prints image bytes per second as a fraction of the link's byte rate beside the framing
//    ceiling (image bytes / link bytes of all requests and answers), the requests per image and
//    the host's time per request (the elapsed time less the link's).
// 2. Decoder time: the serial line decoder gathering the largest frame (65,533 bytes, 353 lines),
//    which decodes the whole gathered text each time it reaches a multiple of four characters.
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/clock.h"
#include "dorn/smp/smp_client.h"
#include "dorn/smp/img.h"
#include "dorn/wired/smp_over_cable.h"
#include "sim/emberlok_bridge.h"

namespace {

using namespace std::chrono;
using Bytes = std::vector<uint8_t>;

// The link under the SMP client, counting what crosses it: serial-framed bytes each way.
class CountingTransport final : public dorn::smp::SmpTransport {
 public:
  explicit CountingTransport(std::unique_ptr<dorn::smp::SmpTransport> inner) : inner_(std::move(inner)) {}
  size_t mtu() const override { return inner_->mtu(); }
  std::expected<void, dorn::smp::LinkError> send(std::span<const uint8_t> bytes) override {
    ++requests;
    link_bytes += dorn::wired::encoded_size(bytes.size());
    return inner_->send(bytes);
  }
  std::expected<std::optional<Bytes>, dorn::smp::LinkError> recv(milliseconds limit) override {
    auto got = inner_->recv(limit);
    if (got && *got) link_bytes += dorn::wired::encoded_size((*got)->size());
    return got;
  }
  size_t requests = 0;
  size_t link_bytes = 0;

 private:
  std::unique_ptr<dorn::smp::SmpTransport> inner_;
};

// One image uploaded into a half as the update does it, the model pacing the halves' traffic at the
// bus rate its status reports (9 bit times per byte).
void throughput(dorn::wired::BridgeTarget target, uint16_t khz) {
  sim::Testbed tb;
  sim::EmberlokBridge model;
  sim::UsbfsNode node(tb, sim::EmberlokBridge::spec(), sim::EmberlokBridge::descriptors(sim::EmberlokBridge::spec()),
                      model);
  model.link_khz(khz);
  auto bridge = dorn::wired::Bridge::open();
  if (!bridge) {
    std::printf("open: %s\n", bridge.error().text().c_str());
    return;
  }
  const auto status = bridge->read_status();
  const uint16_t link_khz = status ? status->i2c_khz : khz;
  const size_t limit = status ? dorn::wired::payload_limit(status->max_payload) : 1024;
  const bool left = target == dorn::wired::BridgeTarget::Left;
  auto counting = std::make_unique<CountingTransport>(std::make_unique<dorn::wired::WiredTransport>(
      *bridge, target, limit, left ? dorn::wired::SendVariant::SingleMessage : dorn::wired::SendVariant::PerLine));
  CountingTransport& link = *counting;
  dorn::smp::SmpClient client(std::move(counting), base::real_clock(), seconds(15));

  Bytes image(240 * 1024);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
  const auto start = steady_clock::now();
  auto uploaded = dorn::smp::upload_image(client, 0, image, {});
  const double secs = duration<double>(steady_clock::now() - start).count();
  if (!uploaded) return (void)std::printf("upload failed: %s\n", uploaded.error().text().c_str());
  const double rate = image.size() / secs;
  const double link_rate = link_khz * 1000.0 / 9;
  const double achieved = rate / link_rate;
  const double ceiling = double(image.size()) / link.link_bytes;
  const double host_ms = (secs - link.link_bytes / link_rate) * 1e3 / link.requests;
  std::printf("%-5s %u kHz: %zu KiB in %zu requests, %.2f s: %.0f B/s = %.3f of the link's %.0f B/s; framing "
              "ceiling %.3f (image bytes / link bytes); %.1f%% of the ceiling; host %.2f ms per request\n",
              left ? "left" : "right", link_khz, image.size() / 1024, link.requests, secs, rate, achieved, link_rate,
              ceiling, 100 * achieved / ceiling, host_ms);
}

void decoder_time() {
  for (size_t size : {size_t{752}, size_t{4096}, size_t{65533}}) {
    Bytes frame(size, 0x5A);
    auto lines = dorn::wired::encode_frame(frame).value();
    constexpr int kRounds = 5;
    const auto start = steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      dorn::wired::NlipDecoder d;
      std::optional<Bytes> got;
      for (const auto& l : lines) {
        d.push(l);
        if (auto f = d.next_frame()) got = std::move(f);
      }
      if (!got || got->size() != size) std::printf("decode failed\n");
    }
    const double us = duration<double, std::micro>(steady_clock::now() - start).count() / kRounds;
    // The link time of the same frame at 400 kHz, for comparison.
    const double link_us = dorn::wired::encoded_size(size) * 9 / 400e3 * 1e6;
    std::printf("decode a %zu-byte frame (%zu lines): %.0f us; its lines take %.0f us on a 400 kHz link\n", size,
                lines.size(), us, link_us);
  }
}

}  // namespace

int main() {
  decoder_time();
  throughput(dorn::wired::BridgeTarget::Left, 400);
  throughput(dorn::wired::BridgeTarget::Right, 400);
}
