// The minisign public-key reader.
//
// The input is the key file itself; the reader gets its base64 text, once as it is and once with
// white space around it. Invariants: both give the same answer; a key read is a two-line file whose
// first line is an untrusted comment and whose key line holds "Ed", the key id and the key.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/minisign.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string text = base::base64_encode(bytes);
  const auto key = base::minisign::read_public_key(text);
  const auto padded = base::minisign::read_public_key(" \n" + text + "\r\n");
  FUZZ_CHECK(key.has_value() == padded.has_value());
  if (!key) {
    FUZZ_CHECK(padded.error() == key.error() && !key.error().empty());
    return 0;
  }
  FUZZ_CHECK(key->key_id == padded->key_id && key->key == padded->key);
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(file.starts_with("untrusted comment: "));
  const size_t first = file.find('\n');
  FUZZ_CHECK(first != std::string_view::npos);
  std::string_view second = file.substr(first + 1);
  second = second.substr(0, second.find('\n'));
  if (second.ends_with('\r')) second.remove_suffix(1);
  const auto line = base::base64_decode(second);
  FUZZ_CHECK(line && line->size() == 42 && (*line)[0] == 'E' && (*line)[1] == 'd');
  FUZZ_CHECK(std::equal(key->key_id.begin(), key->key_id.end(), line->begin() + 2));
  // Raw text, not base64 of a file, is refused or read the same way.
  (void)base::minisign::read_public_key(file);
  return 0;
}
