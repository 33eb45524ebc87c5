// The built-in radio release key: the maker's in the program, the build's own in test programs.
#include "dorn/update/radio_key.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/minisign.h"

#ifndef RADIO_KEY_RELEASE
#include "sim/radio_key.h"
#endif

namespace {

// The built-in key must be 152 characters of text that parses as a minisign public key. When
// RADIO_KEY_RELEASE is defined, this is the only check made.
TEST(RadioKey, IsTheBase64OfAMinisignPublicKeyFile) {
  const std::string_view key = dorn::update::radio_release_key();
  EXPECT_EQ(key.size(), 152u);
  EXPECT_TRUE(base::minisign::read_public_key(key).has_value());
}

#ifndef RADIO_KEY_RELEASE
// What the build's secret half signs, the built-in key takes.
TEST(RadioKey, TakesWhatTheBuildsSecretKeySigns) {
  // A scratch directory under TMPDIR, or /tmp when unset, named with the process id.
  const std::filesystem::path dir = std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                                    fmt::format("radio-key-test-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::vector<uint8_t> file{'N', 'R', 'V', 'B', 1, 2, 3};
  std::ofstream((dir / "release.bin").string(), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), 7);
  // Signs the file with the build's secret key, then base64-encodes the signature file on one line
  // (-w0). The result is the text form the verifier takes. The command fails the test unless it
  // exits with 0.
  const std::string command =
      fmt::format("minisign -S -H -s {0} -m {1}/release.bin -x {1}/release.sig >/dev/null && base64 -w0 "
                  "{1}/release.sig > {1}/release.sig.b64",
                  sim::radio_signing_key(), dir.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in((dir / "release.sig.b64").string());
  // Reads the whole base64 text before the directory is removed.
  const std::string signature(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove_all(dir);

  const auto checked = base::minisign::verify(dorn::update::radio_release_key(), signature, file);
  EXPECT_TRUE(checked.has_value()) << checked.error();
  auto changed = file;
  // Flipping one bit of a data byte must make the same signature fail.
  changed[4] ^= 1;
  EXPECT_FALSE(base::minisign::verify(dorn::update::radio_release_key(), signature, changed).has_value());
}
#endif

}  // namespace
