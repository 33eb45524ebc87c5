/*
 * Trades a sign-in phrase for an account: the trimmed phrase goes out as a JSON POST, the reply
 * status is sorted into refused or other errors, and only a 2xx body, read up to kSmallCap, is
 * parsed by read_account_reply; the account file text is built with both strings JSON-escaped.
 */
#include "cvn/cloud/account.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace cvn::cloud {

namespace {

std::string json_string(std::string_view s) {
  std::string out;
  base::json::write_string(out, s);
  return out;
}

}  // namespace

std::expected<Account, VexaError> sign_in(std::string_view production, std::string_view phrase, base::Clock& clock) {
  std::string_view trimmed = base::trim_white_space(phrase);
  // A phrase of only white space is refused before any request goes out.
  if (trimmed.empty()) return std::unexpected(VexaError::code_refused());
  base::json::Json body = base::json::Json::object();
  body["phrase"] = std::string(trimmed);
  auto request = dorn::net::post_json(fmt::format("{}/authenticate/auth_phrase_challenge", production),
                                      base::json::dump_compact(body));
  auto reply = send(std::move(request), clock);
  if (!reply) return std::unexpected(reply.error());
  long status = reply->status();
  // Any client error counts as the phrase being rejected: 401 gives CodeRefused, while 503 or a
  // 3xx goes through from_status.
  if (status >= 400 && status <= 499) return std::unexpected(VexaError::code_refused());
  if (status < 200 || status > 299) return std::unexpected(VexaError::from_status(status));
  auto text = read_text(*reply, kSmallCap);
  if (!text) return std::unexpected(text.error());
  return read_account_reply(*text);
}

std::string account_file_text(std::string_view token, std::string_view name) {
  // json_string supplies the quotes and escaping, since the format puts none around its
  // placeholders; the doubled braces are fmt's literal braces.
  return fmt::format("{{\n  \"token\": {},\n  \"name\": {}\n}}", json_string(token), json_string(name));
}

}  // namespace cvn::cloud
