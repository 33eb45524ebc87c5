// What the Emberlok bridge answers: status, confirm-result and version replies, and the bulk
// stream cut into pipe messages.
//
// Invariants: each decoder accepts exactly the replies its layout allows (length, layout byte,
// target byte) and its texts are built without fault; the version's build text is valid UTF-8;
// every pipe message taken leaves the buffer shorter, and a data payload is at most 1024 bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/utf8.h"
#include "check.h"
#include "dorn/wired/pipe.h"
#include "dorn/wired/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const std::span<const uint8_t> reply(bytes);

  const auto status = dorn::wired::decode_status(reply);
  FUZZ_CHECK(status.has_value() == (size >= 16 && bytes[0] == 2 && bytes[2] <= 3));
  if (status) {
    FUZZ_CHECK(!status->debug().empty());
    FUZZ_CHECK(status->i2c_khz != 0 || (bytes[7] == 0 && bytes[13] == 0 && bytes[14] == 0));
    (void)dorn::wired::payload_limit(status->max_payload);
  } else {
    FUZZ_CHECK(!status.error().text().empty());
  }

  const auto confirm = dorn::wired::decode_confirm_result(reply);
  FUZZ_CHECK(confirm.has_value() == (size >= 36));
  if (confirm) FUZZ_CHECK(!confirm->debug().empty());

  const auto version = dorn::wired::decode_version(reply);
  FUZZ_CHECK(version.has_value() == (size >= 16 && bytes[0] == 1));
  if (version) FUZZ_CHECK(version->build.size() <= 33 && base::utf8_valid(version->text()));

  std::vector<uint8_t> buffer = bytes;
  while (true) {
    const size_t before = buffer.size();
    const auto m = dorn::wired::next_pipe_message(buffer);
    if (!m) break;
    FUZZ_CHECK(buffer.size() < before);
    if (const auto* d = std::get_if<dorn::wired::pipe::Data>(&*m)) FUZZ_CHECK(d->payload.size() <= 1024);
    if (const auto* e = std::get_if<dorn::wired::PipeError>(&*m)) FUZZ_CHECK(!e->text().empty());
  }
  FUZZ_CHECK(buffer.size() < 4 + 1024);
  return 0;
}
