#pragma once
// Checking a file against a minisign signature with a minisign public key, as the minisign tool
// writes them. Both come as the base64 text of the whole file (its untrusted comment line and the
// rest), white space around the text ignored. Only prehashed signatures are taken (Ed25519 over the
// BLAKE2b-512 hash of the file); the key ids must match and the global signature over the signature
// and its trusted comment must hold.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  std::array<uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" the file itself
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;         // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key of a public-key file given as base64 text, or why it is not one.
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key(std::string_view key_text);
// The signature file given as base64 text, or why it is not one.
[[nodiscard]] std::expected<Signature, std::string> read_signature(std::string_view signature_text);

// The BLAKE2b-512 hash that a prehashed signature signs, fed piece by piece: for a file too large
// to hold in memory.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(const Prehash&) = delete;
  Prehash& operator=(const Prehash&) = delete;
  void update(std::span<const uint8_t> bytes);
  // The hash of everything fed; call once.
  [[nodiscard]] std::array<uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Nothing when `hash`, a Prehash's of the file, carries a valid prehashed signature of the key,
// else the reason (the same reasons as `verify`).
[[nodiscard]] std::expected<void, std::string> verify_prehashed(std::string_view key_text,
                                                                std::string_view signature_text,
                                                                const std::array<uint8_t, 64>& hash);

// Nothing when `bytes` carry a valid prehashed signature of the key, else the reason.
[[nodiscard]] std::expected<void, std::string> verify(std::string_view key_text, std::string_view signature_text,
                                                      std::span<const uint8_t> bytes);

}  // namespace base::minisign
