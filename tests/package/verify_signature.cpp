// Checks a file's minisign signature the way the program checks an update file before installing it:
//
//   verify_signature PUBLIC_KEY_FILE FILE SIGNATURE_FILE
//
// Exit status 0 and no output when the signature holds; 1 and the reason otherwise.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/minisign.h"

namespace {

std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PUBLIC_KEY_FILE FILE SIGNATURE_FILE\n", argv[0]);
    return 2;
  }
  const std::string key = read_whole(argv[1]);
  const std::string signature = read_whole(argv[3]);
  const std::string file = read_whole(argv[2]);
  auto held = base::minisign::verify(base::base64_encode(bytes_of(key)), base::base64_encode(bytes_of(signature)),
                                     bytes_of(file));
  if (!held) {
    std::fprintf(stderr, "%s\n", held.error().c_str());
    return 1;
  }
  return 0;
}
