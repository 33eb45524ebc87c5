/*
 * On first use, builds one process-wide set of EC keys and two self-signed authorities. After
 * that, each server context asked for gets a fresh certificate, signed by either the trusted or
 * the untrusted authority. Every OpenSSL failure aborts the process through fail, so callers have
 * no error to handle.
 */
#include "sim/test_authority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sim {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Aborts instead of returning, so a test cannot go on with a half-made certificate.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test authority: %s failed\n", what);
  std::abort();
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("EC key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject, so the hash and keyid values can be computed from their
  // keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) fail(value);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` as `issuer` (itself when null).
Cert new_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                     const char* alt_names) {
  // Atomic and shared, so each certificate made in the process gets its own serial, even when
  // several threads make them.
  static std::atomic<long> serial = 1;
  Cert cert(X509_new(), X509_free);
  if (!cert) fail("X509_new");
  // The version value 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Every certificate gets a subject key identifier, and the keyid authority identifier of the
  // certificates it signs is taken from it.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // A self-signed certificate is an authority that may sign; an issued one is a server leaf for
  // the names in alt_names.
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) fail("X509_sign");
  return cert;
}

struct Authorities {
  // Members start in declaration order, so the keys must come before the certificates that use
  // them, and trusted before trusted_pem.
  Key trusted_key = new_key();
  Key other_key = new_key();
  Key server_key = new_key();
  Cert trusted = new_certificate("corvane tests' authority", trusted_key.get(), nullptr, trusted_key.get(), nullptr);
  Cert other = new_certificate("an authority nobody trusts", other_key.get(), nullptr, other_key.get(), nullptr);
  std::string trusted_pem = pem(trusted.get());

  static std::string pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !PEM_write_bio_X509(bio.get(), cert)) fail("PEM_write_bio_X509");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  }
};

Authorities& authorities() {
  // Made once, on the first call, and kept for the life of the process.
  static Authorities a;
  return a;
}

}  // namespace

const std::string& trusted_authority_pem() { return authorities().trusted_pem; }

ssl_ctx_st* new_server_context(TlsCertificate certificate) {
  Authorities& a = authorities();
  // Trusted and OtherName are signed by the tests' authority, Untrusted by the other one.
  const bool by_trusted = certificate != TlsCertificate::Untrusted;
  const char* names = certificate == TlsCertificate::OtherName ? "DNS:other.example" : "IP:127.0.0.1,DNS:localhost";
  // Every context presents the same server key under a newly issued certificate.
  Cert cert = new_certificate("corvane test service", a.server_key.get(), by_trusted ? a.trusted.get() : a.other.get(),
                              by_trusted ? a.trusted_key.get() : a.other_key.get(), names);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, a.server_key.get()) != 1)
    fail("server context");
  return ctx;
}

}  // namespace sim

// The string lives in the static Authorities, so the pointer stays valid for the life of the
// process.
extern "C" const char* corvane_test_trust_pem() { return sim::trusted_authority_pem().c_str(); }
