/*
 * Trims Unicode white space from a sign-in phrase, posts what is left to the service's phrase
 * challenge and turns the reply into an Account or a VexaError. It also writes the text of the
 * saved account file. decode_at and is_space serve only trim_phrase; json_string serves only
 * account_file_text.
 */
#include "cvn/vexa/account.h"

#include <fmt/format.h>

namespace cvn::vexa {

namespace {

// Decodes the code point starting at `i` (advancing `i`); invalid bytes count as one non-space.
char32_t decode_at(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The length comes from the lead byte: 0xC3 >> 5 is 0x6, giving 2, and 0xE2 >> 4 is 0xE, giving
  // 3. A stray continuation byte (0x80 to 0xBF) or 0xF8 and above gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    // U+FFFD is not white space, so an invalid or cut-off sequence stops the trimming at that
    // byte.
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. For
  // example, 0xC2 0xA0 becomes (0x02 << 6) | 0x20 = 0xA0, a no-break space that is_space accepts.
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += n;
  return cp;
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string json_string(std::string_view s) {
  return base::json::Json(std::string(s)).dump(-1, ' ', false, base::json::Json::error_handler_t::replace);
}

}  // namespace

std::string_view trim_phrase(std::string_view phrase) {
  size_t begin = 0;
  while (begin < phrase.size()) {
    size_t next = begin;
    if (!is_space(decode_at(phrase, next))) break;
    begin = next;
  }
  size_t end = phrase.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx), but never before `begin`.
    size_t start = end - 1;  // back to the lead byte of the last character
    while (start > begin && (static_cast<unsigned char>(phrase[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    char32_t c = decode_at(phrase, next);
    // If the bytes from `start` do not decode to exactly the tail, the tail is malformed. It is
    // kept rather than dropped.
    if (next != end || !is_space(c)) break;
    end = start;
  }
  return phrase.substr(begin, end - begin);
}

std::expected<Account, VexaError> sign_in(std::string_view production, std::string_view phrase, base::Clock& clock) {
  std::string_view trimmed = trim_phrase(phrase);
  // A phrase of only white space is refused here, without any request.
  if (trimmed.empty()) return std::unexpected(VexaError::code_refused());
  base::json::Json body = base::json::Json::object();
  body["phrase"] = std::string(trimmed);
  auto request = dorn::net::post_json(fmt::format("{}/authenticate/auth_phrase_challenge", production),
                                      body.dump(-1, ' ', false, base::json::Json::error_handler_t::replace));
  auto reply = send(std::move(request), clock);
  if (!reply) return std::unexpected(reply.error());
  long status = reply->status();
  // Every 4xx reply counts as a refused phrase; any other status outside 2xx keeps its status.
  if (status >= 400 && status <= 499) return std::unexpected(VexaError::code_refused());
  if (status < 200 || status > 299) return std::unexpected(VexaError::from_status(status));
  auto text = read_text(*reply, kSmallCap);
  if (!text) return std::unexpected(text.error());
  auto account = base::json::from_text<Account>(*text);
  if (!account) return std::unexpected(VexaError::unexpected(account.error().text()));
  // A 2xx reply with an empty token is refused as well.
  if (account->token.empty()) return std::unexpected(VexaError::code_refused());
  return std::move(*account);
}

std::string account_file_text(std::string_view token, std::string_view name) {
  // The doubled braces are fmt escapes for literal braces. Each value is quoted by json_string,
  // which replaces invalid UTF-8 instead of throwing.
  return fmt::format("{{\n  \"token\": {},\n  \"name\": {}\n}}", json_string(token), json_string(name));
}

}  // namespace cvn::vexa
