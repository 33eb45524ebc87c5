// The STM32 bootloader's GETSTATUS answers, as one step of a flash polls them.
//
// The input is a run of answers, each a length byte (0 to 8) and its bytes, each copied into a buffer
// of exactly its size, so a read past the end is caught. Each is read, checked and, until one fails,
// waited on as a step does. Invariants: an answer of fewer than six bytes is refused with its
// message; a read answer holds its bytes (a 24-bit wait); an answer fails exactly when its status is
// not OK or its state is dfuERROR, naming the status and the address; a wait lasts the answer's
// bwPollTimeout, at least 100 ms, and every wait ends within 10 s of the step's start, after which
// the step ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "check.h"
#include "dorn/core/flash/dfu.h"
#include "driver.h"

using namespace dorn::core;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kAddress = 0x08004800;
  fuzz::Pieces input(data, size);
  fuzz::JumpingClock clock;
  const auto start = clock.now();
  DfuPoll poll(clock);
  size_t waits = 0;
  while (!input.empty()) {
    const auto piece = input.piece(8);
    auto exact = std::make_unique<uint8_t[]>(piece.size());
    std::copy(piece.begin(), piece.end(), exact.get());
    const std::span<const uint8_t> answer(exact.get(), piece.size());

    const auto reply = parse_dfu_status(answer);
    if (answer.size() < 6) {
      FUZZ_CHECK(!reply && reply.error().text().find("fewer than 6 bytes") != std::string::npos);
      return 0;
    }
    FUZZ_CHECK(reply.has_value());
    FUZZ_CHECK(reply->status == answer[0] && reply->state == answer[4]);
    FUZZ_CHECK(reply->poll_timeout == (uint32_t{answer[1]} | uint32_t{answer[2]} << 8 | uint32_t{answer[3]} << 16));
    FUZZ_CHECK(!status_name(reply->status).empty());

    const auto fine = check_dfu_status(*reply, kAddress);
    FUZZ_CHECK(fine.has_value() == (answer[0] == 0 && answer[4] != static_cast<uint8_t>(DfuState::dfuERROR)));
    if (!fine) {
      const std::string text = fine.error().text();
      FUZZ_CHECK(text.find(answer[0] != 0 ? status_name(answer[0]) : "dfuERROR") != std::string::npos);
      FUZZ_CHECK(text.find("0x08004800") != std::string::npos);
      return 0;
    }

    const auto before = clock.now();
    if (!poll.wait(*reply)) {
      FUZZ_CHECK(clock.now() == before && before - start >= 10s);
      return 0;
    }
    const auto waited = clock.now() - before;
    const auto asked = std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(reply->poll_timeout), 100ms);
    FUZZ_CHECK(waited > 0ns && waited <= asked);
    FUZZ_CHECK(waited == asked || clock.now() - start == 10s);
    FUZZ_CHECK(clock.now() - start <= 10s);
    FUZZ_CHECK(++waits <= 100);
  }
  return 0;
}
