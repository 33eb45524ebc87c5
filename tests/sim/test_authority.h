#pragma once
// Certificates for the https services of the tests, made with OpenSSL when first asked for.
//
// One authority is the tests' own: a test program's HTTPS client trusts it and nothing else (see
// `corvane_test_trust_pem`). A second authority signs certificates that nothing trusts. Keys are
// EC P-256, certificates X.509 v3 valid from an hour ago for a day; each process makes its own, so
// nothing is stored in the tree and nothing expires between runs.

#include <string>

struct ssl_ctx_st;

namespace sim {

enum class TlsCertificate {
  Trusted,    // by the tests' authority, for 127.0.0.1 and localhost
  Untrusted,  // by an authority the client does not know, for 127.0.0.1 and localhost
  OtherName,  // by the tests' authority, for "other.example" only
};

// The tests' authority's certificate, PEM.
const std::string& trusted_authority_pem();

// A server context presenting that certificate; the caller frees it (SSL_CTX_free).
ssl_ctx_st* new_server_context(TlsCertificate certificate);

}  // namespace sim

// Defined here for every test program that links the service simulator: the HTTPS client
// (dorn/net/http.h) asks for it and trusts those certificates in place of the system's. The
// shipped program links no definition and keeps the system's trust store.
extern "C" const char* corvane_test_trust_pem();
