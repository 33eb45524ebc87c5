// The SMP client's reply loop fed what a board might send: the input is cut into chunks (each
// chunk's first byte says how long it is) handed out one `recv` at a time, then silence. Whatever
// comes, a request ends with a payload no longer than what arrived, or an error with a text, and
// the payload read back through the reply checks never aborts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "check.h"
#include "dorn/smp/smp_client.h"

namespace {

using namespace dorn::smp;

class Chunks final : public SmpTransport {
 public:
  Chunks(base::ManualClock& clock, std::span<const uint8_t> data) : clock_(clock), data_(data) {}
  size_t mtu() const override { return 20; }
  std::expected<void, LinkError> send(std::span<const uint8_t>) override { return {}; }
  std::expected<std::optional<std::vector<uint8_t>>, LinkError> recv(std::chrono::milliseconds limit) override {
    if (data_.empty()) {
      clock_.advance(limit);
      return std::nullopt;
    }
    const size_t n = std::min<size_t>(data_[0], data_.size() - 1);
    std::vector<uint8_t> out(data_.begin() + 1, data_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    data_ = data_.subspan(1 + n);
    return out;
  }

 private:
  base::ManualClock& clock_;
  std::span<const uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::copy(data, data + size, copy.get());
  base::ManualClock clock;
  SmpClient client(std::make_unique<Chunks>(clock, std::span<const uint8_t>(copy.get(), size)), clock);
  const std::vector<uint8_t> payload{0xa0};
  for (int i = 0; i < 2; ++i) {
    auto reply = client.request(SmpOp::Read, 1, 0, payload);
    if (!reply) {
      FUZZ_CHECK(!reply.error().text().empty());
      continue;
    }
    FUZZ_CHECK(reply->size() <= size);
    if (auto value = decode_reply(*reply)) {
      auto checked = check_reply_rc(*value, 1);
      if (!checked) FUZZ_CHECK(!checked.error().text().empty());
    }
  }
  return 0;
}
