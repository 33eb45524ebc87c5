#pragma once
// A radio release as the maker publishes one: an NRVB bundle of two images and its minisign
// signature, made by the minisign tool itself at test time (the build's key pair: sim/radio_key.h).
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The bundle's 60-byte header (format 1, little-endian), the left image, then the right one.
inline std::vector<uint8_t> nrvb_bundle(std::string_view name, std::span<const uint8_t> left,
                                        std::span<const uint8_t> right, uint32_t key_fingerprint = 0) {
  std::vector<uint8_t> out{'N', 'R', 'V', 'B'};
  out.reserve(60 + left.size() + right.size());
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put(1, 2), put(0, 2);
  put(60, 4), put(left.size(), 4), put(60 + left.size(), 4), put(right.size(), 4), put(key_fingerprint, 4);
  std::string padded(name.substr(0, 32));
  padded.resize(32, '\0');
  out.insert(out.end(), padded.begin(), padded.end());
  out.insert(out.end(), left.begin(), left.end());
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

// The base64 text of `minisign -S -H` (or, with `legacy`, `-S -l`) over `file` with the secret
// key at `secret_key` (no password); the files it needs are written to `dir`. None when minisign
// fails.
inline std::optional<std::string> minisign_signature(const std::filesystem::path& dir, std::span<const uint8_t> file,
                                                     const std::string& secret_key, bool legacy = false) {
  std::filesystem::create_directories(dir);
  const auto data = dir / "signed.bin";
  std::ofstream(data, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  const std::string command =
      fmt::format("minisign -S {0} -s '{1}' -m '{2}' -x '{3}/signed.sig' >/dev/null && "
                  "base64 -w0 '{3}/signed.sig' > '{3}/signed.b64'",
                  legacy ? "-l" : "-H", secret_key, data.string(), dir.string());
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(dir / "signed.b64");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A further key pair in `dir` (no password): the secret key's path, or none when minisign fails.
inline std::optional<std::string> minisign_key_pair(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string secret = (dir / "other.key").string();
  const std::string command =
      fmt::format("minisign -G -W -f -p '{}' -s '{}' >/dev/null", (dir / "other.pub").string(), secret);
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return secret;
}

}  // namespace sim
