// The cable path to the wireless keyboard's updater, measured against the Emberlok bridge model
// through the real libusb (run under umockdev-wrapper: umockdev-wrapper build/bench/wired_bench).
//
// 1. Throughput: hand-built SMP image-upload requests (as large as the transport's frame size
//    allows) to each half, the model pacing the halves' traffic at the I2C rate its status reports
//    (9 bit times per byte). Prints image bytes per second and that as a fraction of the link's
//    byte rate, and the per-frame overhead: bytes on the link per byte of image.
// 2. Decoder time: the serial line decoder gathering the largest frame (65,533 bytes, 353 lines),
//    which decodes the whole gathered text each time it reaches a multiple of four characters.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "dorn/wired/transport.h"
#include "sim/emberlok_bridge.h"

namespace {

using namespace std::chrono;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// The largest upload request that fits `mtu`, carrying image bytes from `off`.
Bytes upload_request(uint8_t seq, const Bytes& image, size_t off, size_t mtu, size_t& carried) {
  size_t n = std::min(image.size() - off, mtu);
  for (;; --n) {
    json body = {{"off", off}, {"data", json::binary(Bytes(image.begin() + off, image.begin() + off + n))}};
    if (off == 0) body["len"] = image.size();
    Bytes frame = sim::SmpHalf::smp_frame(2, 1, seq, 1, json::to_cbor(body));
    if (frame.size() <= mtu) {
      carried = n;
      return frame;
    }
  }
}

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
  dorn::wired::WiredTransport t(*bridge, target, limit,
                                left ? dorn::wired::SendVariant::SingleMessage : dorn::wired::SendVariant::PerLine);

  Bytes image(24 * 1024);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
  size_t frames = 0, frame_bytes = 0, wire_bytes = 0;
  const auto start = steady_clock::now();
  for (size_t off = 0; off < image.size(); ++frames) {
    size_t carried = 0;
    const Bytes req = upload_request(static_cast<uint8_t>(frames), image, off, t.mtu(), carried);
    if (!t.send(req)) return (void)std::printf("send failed\n");
    auto reply = t.recv(seconds(10));
    if (!reply || !*reply) return (void)std::printf("no reply at offset %zu\n", off);
    frame_bytes += req.size() + (*reply)->size();
    wire_bytes += dorn::wired::encoded_size(req.size()) + dorn::wired::encoded_size((*reply)->size());
    off += carried;
  }
  const double secs = duration<double>(steady_clock::now() - start).count();
  const double rate = image.size() / secs;
  const double link = link_khz * 1000.0 / 9;
  std::printf("%-5s %u kHz: %zu image bytes in %zu frames, %.2f s: %.0f B/s = %.2f of the link's %.0f B/s; "
              "%.3f link bytes per image byte (serial lines / SMP frames %.3f)\n",
              left ? "left" : "right", link_khz, image.size(), frames, secs, rate, rate / link, link,
              double(wire_bytes) / image.size(), double(wire_bytes) / frame_bytes);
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
  for (uint16_t khz : {uint16_t{400}, uint16_t{1000}}) {
    throughput(dorn::wired::BridgeTarget::Left, khz);
    throughput(dorn::wired::BridgeTarget::Right, khz);
  }
}
