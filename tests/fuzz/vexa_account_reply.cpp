// The sign-in reply: {"token": text, "user": {"name": text}} or its array forms.
//
// Invariants: a failure is Unexpected with a cause, or CodeRefused; an account that reads has a
// token, and the reply written anew from it reads back to the same account.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "cvn/cloud/account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cvn::cloud::VexaError;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto account = cvn::cloud::read_account_reply(text);
  if (!account) {
    const VexaError& e = account.error();
    FUZZ_CHECK(e.kind == VexaError::Kind::CodeRefused || (e.kind == VexaError::Kind::Unexpected && !e.detail.empty()));
    return 0;
  }
  FUZZ_CHECK(!account->token.empty());
  base::json::Json reply = {{"token", account->token}, {"user", {{"name", account->user.name}}}};
  const auto again = cvn::cloud::read_account_reply(reply.dump());
  FUZZ_CHECK(again && again->token == account->token && again->user.name == account->user.name);
  return 0;
}
