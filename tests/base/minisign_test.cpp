/*
 * Checks base::minisign::verify against the minisign command-line tool on files that tool makes.
 * SetUpTestSuite runs once for the whole suite: it makes a temporary directory, writes a ten-byte
 * file, creates two key pairs and signs the file three ways. Each test then reads those files, or
 * altered copies of them, from that directory. verify takes the public key file and the signature
 * file as base64 text of the whole file, made by text_of, plus the raw bytes of the signed file.
 * The first test checks that the tool and verify agree on valid and broken signatures and checks
 * verify's error text; the second checks trimming and strict base64.
 */
#include "base/minisign.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Key pairs, signatures and base64 texts come from the minisign and base64 tools; the same files
// are checked by `minisign -V -H` next to the verifier.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set and not empty, otherwise /tmp; mkdtemp rewrites the six
    // X's in place, which is why it gets the string's own writable buffer.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/minisign-test.XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    write("file.bin", Bytes{'N', 'R', 'V', 'B', 0x00, 0x01, 0xFE, 0xFF, '\n', 0x7F});
    run("minisign -G -W -p {0}/a.pub -s {0}/a.key");
    run("minisign -G -W -p {0}/b.pub -s {0}/b.key");
    run("minisign -S -H -s {0}/a.key -m {0}/file.bin -x {0}/good.sig -t 'radio release 2.1.0'");
    run("minisign -S -l -s {0}/a.key -m {0}/file.bin -x {0}/legacy.sig");
    run("minisign -S -H -s {0}/b.key -m {0}/file.bin -x {0}/other.sig");
  }
  // Removes the directory and everything written into it once the last test has run.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static int run_status(const std::string& command) {
    // Every {0} in the command becomes the directory, and the subshell lets one redirect silence
    // all output; a shell ended by a signal gives -1.
    const std::string line = "(" + fmt::format(fmt::runtime(command), dir_.string()) + ") >/dev/null 2>&1";
    const int rc = std::system(line.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // The ASSERT returns only from this helper, so the command is printed with the failure.
  static void run(const std::string& command) { ASSERT_EQ(run_status(command), 0) << command; }

  static Bytes read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    // Reads the whole file; a file that cannot be opened gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The file's base64 text as `base64 -w0` writes it.
  static std::string text_of(const std::string& name) {
    // The doubled braces survive this format: for "a.pub" the command becomes "base64 -w0
    // {0}/a.pub > {0}/a.pub.b64", and run then fills in the directory.
    run(fmt::format("base64 -w0 {{0}}/{0} > {{0}}/{0}.b64", name));
    const Bytes b = read(name + ".b64");
    return std::string(b.begin(), b.end());
  }

  // An inline static member needs no definition outside the class and is shared by every test in
  // the suite.
  static inline fs::path dir_;
};

// A copy of a signature file with one byte of line `line` changed (0-based; for a base64 line the
// decoded byte `at`, written back as base64).
Bytes changed_line(const Bytes& file, size_t line, size_t at, bool base64_line) {
  std::string text(file.begin(), file.end());
  size_t begin = 0;
  for (size_t i = 0; i < line; ++i) begin = text.find('\n', begin) + 1;
  const size_t end = text.find('\n', begin);
  std::string content = text.substr(begin, end - begin);
  if (base64_line) {
    Bytes raw = base::base64_decode(content).value();
    // Flipping the low bit of a decoded byte and encoding it again keeps the line valid base64, so
    // the failure comes from the signature check and not from decoding.
    raw.at(at) ^= 0x01;
    content = base::base64_encode(raw);
  } else {
    content.at(at) ^= 0x01;
  }
  text.replace(begin, end - begin, content);
  return Bytes(text.begin(), text.end());
}

TEST_F(Minisign, AgreesWithTheMinisignToolOnPrehashedSignatures) {
  Bytes flipped = read("file.bin");
  // Byte 5 is 0x01, so the file now holds 0x41 there and has the same length.
  flipped[5] ^= 0x40;
  write("flipped.bin", flipped);
  const Bytes good = read("good.sig");
  write("comment.sig", changed_line(good, 2, 20, false));  // inside the trusted comment's text
  write("global.sig", changed_line(good, 3, 7, true));
  write("signature.sig", changed_line(good, 1, 30, true));  // inside the Ed25519 signature
  // The same files with CR LF line ends, as an editor on another system may save them.
  const auto crlf = [](const Bytes& file) {
    Bytes out;
    for (uint8_t b : file) {
      // A CR goes before each LF, turning every "\n" into "\r\n".
      if (b == '\n') out.push_back('\r');
      out.push_back(b);
    }
    return out;
  };
  write("crlf.sig", crlf(good));
  write("crlf.pub", crlf(read("a.pub")));

  // reason is the expected error text and is compared only when valid is false.
  struct Case {
    std::string name, key, file, sig;
    bool valid;
    std::string reason;
  } cases[] = {
      {"good", "a.pub", "file.bin", "good.sig", true, ""},
      {"CR LF line ends", "crlf.pub", "file.bin", "crlf.sig", true, ""},
      {"legacy", "a.pub", "file.bin", "legacy.sig", false, "the signature is of the legacy kind, over the file itself"},
      {"another key", "a.pub", "file.bin", "other.sig", false, "the signature was made with another key"},
      {"another key's file", "b.pub", "file.bin", "good.sig", false, "the signature was made with another key"},
      {"a byte of the file", "a.pub", "flipped.bin", "good.sig", false, "the signature does not match the file"},
      {"a byte of the signature", "a.pub", "file.bin", "signature.sig", false, "the signature does not match the file"},
      {"a byte of the trusted comment", "a.pub", "file.bin", "comment.sig", false,
       "the global signature does not match the trusted comment"},
      {"a byte of the global signature", "a.pub", "file.bin", "global.sig", false,
       "the global signature does not match the trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -H makes the tool accept only prehashed signatures, which is why it refuses legacy.sig in
    // the same way verify does.
    const int tool = run_status(fmt::format("minisign -V -H -p {{0}}/{} -m {{0}}/{} -x {{0}}/{}", c.key, c.file, c.sig));
    EXPECT_EQ(tool == 0, c.valid);
    // Key and signature go in as base64 text of the whole file, while the signed file goes in as
    // raw bytes.
    const auto ours = base::minisign::verify(text_of(c.key), text_of(c.sig), read(c.file));
    EXPECT_EQ(ours.has_value(), c.valid);
    if (!ours) {
      EXPECT_EQ(ours.error(), c.reason);
    }
  }
  // The tool takes a legacy signature when not told to ask for a prehashed one; we never do.
  EXPECT_EQ(run_status("minisign -V -p {0}/a.pub -m {0}/file.bin -x {0}/legacy.sig"), 0);
}

TEST_F(Minisign, TextsAreTrimmedAndStrictBase64) {
  const std::string key = text_of("a.pub");
  const std::string sig = text_of("good.sig");
  const Bytes file = read("file.bin");
  // Fixes the length of the encoded key file, which the offsets in the cases below depend on.
  EXPECT_EQ(key.size(), 152u);
  // Spaces, tabs, CR and LF around either text are dropped before decoding, so both calls still
  // verify.
  EXPECT_TRUE(base::minisign::verify(" \t\n" + key + "\r\n ", "\n" + sig + "  \n", file).has_value());

  // The error gives the bad byte in decimal, with '!' 33, '*' 42 and space 32, and its offset in
  // the text after trimming.
  struct Case {
    std::string name, key, sig, reason;
  } cases[] = {
      {"a key that is not base64", "!" + key.substr(1), sig, "the public key file is not base64: invalid symbol 33 at offset 0"},
      {"a signature that is not base64", key, sig.substr(0, sig.size() - 4) + "****",
       fmt::format("the signature file is not base64: invalid symbol 42 at offset {}", sig.size() - 4)},
      {"white space inside the key", key.substr(0, 40) + " " + key.substr(41), sig,
       "the public key file is not base64: invalid symbol 32 at offset 40"},
      {"a signature for a key", key, key, "the signature file has 2 lines, not 4"},
      {"an empty key", "  ", sig, "the public key file has 0 lines, not 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = base::minisign::verify(c.key, c.sig, file);
    // ASSERT rather than EXPECT, because calling error() on a result that holds a value must not
    // happen.
    ASSERT_FALSE(ours.has_value());
    EXPECT_EQ(ours.error(), c.reason);
  }
}

}  // namespace
