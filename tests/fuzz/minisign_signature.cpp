// The minisign signature reader and the verification behind it.
//
// The input is the signature file itself; the reader gets its base64 text. Invariants: a signature
// read is a four-line file (untrusted comment, signature line, trusted comment, global signature);
// its trusted comment is the third line's text after "trusted comment: " and holds no line break;
// verifying any bytes with a fixed key never succeeds (the key made no signature).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/minisign.h"
#include "check.h"

namespace {

// A key file of the right shape whose key no one has the secret half of.
constexpr std::string_view kKeyText =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODY5NkE3OTI2NjY5RUUyOQpSV1FwN21sbWtxZVdobkt2ZFpV"
    "blZ6M2ROMFRXekRTU1FFYzhjczRBRittSmZDbnVTR2JzZVZXdAo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string text = base::base64_encode(bytes);
  const auto sig = base::minisign::read_signature(text);
  if (sig) {
    FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos);
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(file.starts_with("untrusted comment: "));
    FUZZ_CHECK(file.find("\ntrusted comment: " + sig->trusted_comment) != std::string_view::npos);
  } else {
    FUZZ_CHECK(!sig.error().empty());
  }
  FUZZ_CHECK(base::minisign::read_public_key(kKeyText).has_value());
  FUZZ_CHECK(!base::minisign::verify(kKeyText, text, bytes).has_value());
  return 0;
}
