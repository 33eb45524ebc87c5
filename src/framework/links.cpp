/*
 * Picks a deep link out of the command line by its scheme, and rewrites links of non-special
 * schemes into one canonical form. parse_url walks the cleaned input one byte at a time through a
 * state machine and fills a ParsedUrl. ParsedUrl::serialize then writes it back out. Several
 * states step the pointer back so that the next state rereads the byte that ended the previous
 * one. serialize_url joins the two steps and passes parse errors through unchanged.
 */
#include "framework/links.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "base/percent.h"
#include "base/utf8.h"

namespace framework {

std::string link_scheme(std::string_view url) {
  auto colon = url.find(':');
  // A leading colon gives no scheme. Unlike parse_url, the first character need not be a letter
  // here, so "1x:y" gives "1x".
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  return base::ascii_lower(scheme);
}

std::optional<std::string> link_argument(const std::vector<std::string>& argv, const std::vector<std::string>& schemes) {
  if (argv.size() != 2) return std::nullopt;
  std::string scheme = link_scheme(argv[1]);
  if (scheme.empty()) return std::nullopt;
  // The comparison is exact, so `schemes` must already be lower case, as link_scheme's result is.
  for (const auto& ours : schemes) {
    if (scheme == ours) return argv[1];
  }
  return std::nullopt;
}

// ---- URL serialisation ----------------------------------------------------------------

namespace {

// One byte of a part the parser reads a byte at a time.
void append_encoded(std::string& out, unsigned char c, const base::PercentEncodeSet& set) {
  // Wraps the byte as a one-character view, so the shared encoder applies `set` to just that byte.
  const char byte = static_cast<char>(c);
  base::append_percent_encoded(out, std::string_view(&byte, 1), set);
}

bool is_special_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> kSpecial{"ftp", "file", "http", "https", "ws", "wss"};
  return std::ranges::find(kSpecial, scheme) != kSpecial.end();
}

bool is_forbidden_host_byte(unsigned char c) {
  // The length must be given because the literal begins with NUL; without it the view would be
  // empty and no byte would be forbidden.
  constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The case-insensitive match makes "%2E" count as a single dot and ".%2e" as a double dot, as well
// as the plain forms.
bool is_single_dot(std::string_view s) { return s == "." || base::ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || base::ascii_iequals(s, ".%2e") || base::ascii_iequals(s, "%2e.") ||
         base::ascii_iequals(s, "%2e%2e");
}

// An empty optional host means there was no "//" authority, which is different from an empty host.
// opaque_path is set only when the scheme's colon is not followed by "/".
struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<uint32_t> port;
  std::optional<std::string> opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string serialize() const {
    std::string out = scheme + ":";
    if (host) {
      out += "//";
      // The "@" is written only when there are credentials, and the ":" only when there is a
      // password.
      if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
      }
      out += *host;
      if (port) out += fmt::format(":{}", *port);
    }
    if (opaque_path) {
      out += *opaque_path;
    } else {
      if (!host && path.size() > 1 && path[0].empty()) out += "/.";
      for (const auto& segment : path) out += "/" + segment;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

std::expected<std::string, std::string> parse_opaque_host(std::string_view text) {
  // Refuses a bracketed host; the parser relies on this so that ":" always ends a host.
  if (text.starts_with('[')) return std::unexpected("IPv6 hosts are not handled");
  std::string host;
  for (unsigned char c : text) {
    if (is_forbidden_host_byte(c)) return std::unexpected(fmt::format("forbidden character 0x{:02X} in the host", c));
    append_encoded(host, c, base::kC0ControlSet);
  }
  return host;
}

// The basic URL parser without a base URL or a state override, for schemes that are not special.
std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  size_t begin = 0;
  // Bytes at or below 0x20 are trimmed from both ends. utf8_lossy then replaces invalid sequences
  // before any state sees them.
  size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : raw.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  input = base::utf8_lossy(input);

  enum class State { SchemeStart, Scheme, PathOrAuthority, Authority, Host, Port, PathStart, Path, OpaquePath, Query, Fragment };
  ParsedUrl url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool password_token_seen = false;
  const size_t size = input.size();
  constexpr int kEof = -1;
  // The pointer runs up to size inclusive, which gives one extra step with kEof so that each state
  // can finish its buffer.
  for (size_t pointer = 0; pointer <= size; ++pointer) {
    const int c = pointer < size ? static_cast<unsigned char>(input[pointer]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && std::isalpha(c)) {
          buffer += static_cast<char>(c);
          state = State::Scheme;
        } else {
          return std::unexpected("no scheme");
        }
        break;
      case State::Scheme:
        if (c != kEof && (std::isalnum(c) || c == '+' || c == '-' || c == '.')) {
          buffer += static_cast<char>(c);
        } else if (c == ':') {
          url.scheme = base::ascii_lower(buffer);
          buffer.clear();
          if (is_special_scheme(url.scheme)) return std::unexpected(fmt::format("special scheme {}", url.scheme));
          // "s:/x" skips the first "/" and tests for a second one. "s:x" has an opaque path.
          if (pointer + 1 < size && input[pointer + 1] == '/') {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            url.opaque_path.emplace();
            state = State::OpaquePath;
          }
        } else {
          return std::unexpected("no scheme");
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          // With no second slash, stepping back lets Path read this byte. In "s:/x", the "x"
          // starts the first segment.
          --pointer;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first ":" across all credential parts switches to the password; later
            // colons are encoded into it.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, base::kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::unexpected("no host after the credentials");
          pointer -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // A "[" starts an IPv6 host, which the host parser refuses, so ":" always ends the host here.
        if (c == ':') {
          if (buffer.empty()) return std::unexpected("no host before the port");
          auto host = parse_opaque_host(buffer);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#') {
          // Steps back so that PathStart sees the "/", "?", "#" or end.
          --pointer;
          auto host = parse_opaque_host(buffer);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (c != kEof && std::isdigit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#') {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return std::unexpected("port out of range");
            }
            url.port = port;
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return std::unexpected("invalid port");
        }
        break;
      case State::PathStart:
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || c == '?' || c == '#') {
          // ".." drops the last segment. When it ends the path, an empty segment is kept:
          // "s:/a/b/.." gives {"a", ""}, written as "s:/a/".
          if (is_double_dot(buffer)) {
            if (!url.path.empty()) url.path.pop_back();
            if (c != '/') url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (c != '/') url.path.emplace_back();
          } else {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded as they arrive, so the dot tests compare encoded text, which is why
          // they also accept "%2e".
          append_encoded(buffer, static_cast<unsigned char>(c), base::kPathSet);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // An opaque path is encoded with the C0 control set only, so "/" and other path bytes
          // pass through.
          append_encoded(*url.opaque_path, static_cast<unsigned char>(c), base::kC0ControlSet);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is collected whole and encoded at "#" or the end. A later "?" stays part of
          // the query.
          base::append_percent_encoded(*url.query, buffer, base::kQuerySet);
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        // Everything after the first "#", further "#" included, is encoded into the fragment.
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), base::kFragmentSet);
        break;
    }
  }
  return url;
}

}  // namespace

std::expected<std::string, std::string> serialize_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->serialize();
}

}  // namespace framework
