/*
 * Verifies minisign signatures with libsodium. The public key and signature texts are each base64
 * of a whole file; each is decoded, split into lines and cut into fixed-size fields. Prehash
 * computes a 64-byte generichash of the signed data, streamed through update() and then finish().
 * verify_prehashed then checks the signature over that hash, followed by the global signature over
 * the signature bytes and the trusted comment. verify runs the whole path for data already in
 * memory.
 */
#include "base/minisign.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/base64.h"
#include "base/utf8.h"

namespace base::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Each line decodes to a 2-byte algorithm tag, an 8-byte key id, and a 32-byte key or a 64-byte
// signature; read_public_key and read_signature copy these fields at those offsets.
constexpr size_t kKeyLineBytes = 2 + 8 + 32;
constexpr size_t kSignatureLineBytes = 2 + 8 + 64;

// The file's lines: split at "\n", a "\r" before it dropped; one final "\n" ends the last line.
std::vector<std::string_view> file_lines(std::string_view file) {
  std::vector<std::string_view> lines;
  // The lines are views into `file`, so the decoded text must outlive them. For example,
  // "a\r\nb\n" gives ["a", "b"], and "a\n\nb" gives ["a", "", "b"].
  while (!file.empty()) {
    const size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    file.remove_prefix(end + 1);
  }
  return lines;
}

// The base64 text of a whole file, decoded and cut into lines; the first is the untrusted comment.
std::expected<std::pair<std::string, std::vector<std::string_view>>, std::string> open_file(std::string_view text,
                                                                                           size_t line_count,
                                                                                           std::string_view what) {
  // White space around the base64 text is trimmed first; the decoded bytes are kept in out.first,
  // which the line views point into.
  auto bytes = base64_decode(trim_white_space(text));
  if (!bytes) return std::unexpected(fmt::format("the {} is not base64: {}", what, bytes.error()));
  std::pair<std::string, std::vector<std::string_view>> out;
  out.first.assign(bytes->begin(), bytes->end());
  out.second = file_lines(out.first);
  // The line count must match exactly: a trailing blank line ("a\n\n") counts as an extra empty
  // line and fails here.
  if (out.second.size() != line_count)
    return std::unexpected(fmt::format("the {} has {} lines, not {}", what, out.second.size(), line_count));
  if (!out.second[0].starts_with(kUntrusted))
    return std::unexpected(fmt::format("the {} does not begin with an untrusted comment", what));
  return out;
}

std::expected<std::vector<uint8_t>, std::string> line_bytes(std::string_view line, size_t size, std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return std::unexpected(fmt::format("the {} is not base64: {}", what, bytes.error()));
  if (bytes->size() != size)
    return std::unexpected(fmt::format("the {} holds {} bytes, not {}", what, bytes->size(), size));
  return bytes;
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view key_text) {
  auto file = open_file(key_text, 2, "public key file");
  if (!file) return std::unexpected(file.error());
  auto line = line_bytes(file->second[1], kKeyLineBytes, "key line");
  if (!line) return std::unexpected(line.error());
  // The key's tag must be 'E','d'. The signature's tag is checked separately in verify_prehashed.
  if ((*line)[0] != 'E' || (*line)[1] != 'd') return std::unexpected("the key is not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(line->begin() + 2, 8, key.key_id.begin());
  std::copy_n(line->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view signature_text) {
  auto file = open_file(signature_text, 4, "signature file");
  if (!file) return std::unexpected(file.error());
  const auto& lines = file->second;
  auto line = line_bytes(lines[1], kSignatureLineBytes, "signature line");
  if (!line) return std::unexpected(line.error());
  if (!lines[2].starts_with(kTrusted)) return std::unexpected("the third line is not a trusted comment");
  auto global = line_bytes(lines[3], 64, "global signature line");
  if (!global) return std::unexpected(global.error());
  Signature sig;
  std::copy_n(line->begin(), 2, sig.algorithm.begin());
  std::copy_n(line->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(line->begin() + 10, 64, sig.signature.begin());
  // The trusted comment is kept without its prefix, and only this text is covered by the global
  // signature.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

namespace {

bool sodium_ready() {
  // A function-local static, so sodium_init runs once, even across threads, and its outcome is
  // remembered.
  static const bool ready = sodium_init() >= 0;  // once, before the first use; idempotent
  return ready;
}

}  // namespace

struct Prehash::State {
  crypto_generichash_state hash;
};

Prehash::Prehash() : state_(std::make_unique<State>()) {
  (void)sodium_ready();
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // No key and a 64-byte output, the size both the hash array and the signature check expect.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Prehash::~Prehash() = default;

void Prehash::update(std::span<const uint8_t> bytes) {
  crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
}

std::array<uint8_t, 64> Prehash::finish() {
  std::array<uint8_t, 64> out{};
  crypto_generichash_final(&state_->hash, out.data(), out.size());
  return out;
}

std::expected<void, std::string> verify_prehashed(std::string_view key_text, std::string_view signature_text,
                                                  const std::array<uint8_t, 64>& hash) {
  (void)sodium_ready();
  auto key = read_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  // Only 'E','D', a signature over the 64-byte prehash, is accepted; 'E','d' is reported as the
  // legacy kind, and any other tag as unknown.
  if (sig->algorithm[0] != 'E' || sig->algorithm[1] != 'D') {
    return std::unexpected(sig->algorithm[1] == 'd' && sig->algorithm[0] == 'E'
                               ? "the signature is of the legacy kind, over the file itself"
                               : "the signature's algorithm is unknown");
  }
  // The 8-byte key ids must be equal byte for byte, so a signature from a different key fails
  // before any cryptographic check.
  if (sig->key_id != key->key_id) return std::unexpected("the signature was made with another key");

  if (crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key->key.data()) != 0)
    return std::unexpected("the signature does not match the file");

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // changing either one makes this check fail.
  std::vector<uint8_t> signed_comment(sig->signature.begin(), sig->signature.end());
  signed_comment.insert(signed_comment.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key->key.data()) != 0)
    return std::unexpected("the global signature does not match the trusted comment");
  return {};
}

std::expected<void, std::string> verify(std::string_view key_text, std::string_view signature_text,
                                        std::span<const uint8_t> bytes) {
  // The whole buffer is hashed in one update, then checked as in the prehashed path.
  Prehash hash;
  hash.update(bytes);
  return verify_prehashed(key_text, signature_text, hash.finish());
}

}  // namespace base::minisign
