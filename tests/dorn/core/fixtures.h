#pragma once
// Firmware fixtures made at test time with tools we did not write (srec_cat, objcopy, dfu-suffix).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<uint8_t>;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/flash-fixture.XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command; the test fails when it does not exit with 0.
inline void run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// `data` with a DFU suffix for vid:pid added by dfu-suffix.
inline Bytes with_dfu_suffix(const TempDir& dir, const Bytes& data, uint16_t vid, uint16_t pid) {
  const std::string path = dir / "suffixed.bin";
  write_file(path, data);
  char ids[64];
  std::snprintf(ids, sizeof ids, "-v 0x%04x -p 0x%04x", vid, pid);
  run("dfu-suffix " + std::string(ids) + " -a " + path);
  return read_file(path);
}

}  // namespace fixtures
