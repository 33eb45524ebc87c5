// The writer: compact and indented JSON text, with floats and strings as Python's json module writes
// them.
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace base::json {
namespace {

// indent is the nesting level, written as two spaces each; empty containers stay "{}" or "[]" on
// one line. For example, {"a":[1]} at level 0 becomes "{", "\n  \"a\": [", "\n    1", "\n  ]",
// "\n}". Strings and floats share the compact writer's helpers, so both forms print them
// identically.
void write_pretty(std::string& out, const Json& j, int indent) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (j.type()) {
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write_string(out, k);
        out += ": ";
        write_pretty(out, v, indent + 1);
      }
      newline(indent);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write_pretty(out, v, indent + 1);
      }
      newline(indent);
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::number_float:
      out += format_float(j.get<double>());
      return;
    default:
      // Integers, booleans and null come from the library's dump; replace keeps any other kind
      // from throwing.
      out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

// For example, 123.45 comes from to_chars as "1.2345e+02", giving digits "12345" and exp 2, hence
// "123.45". 60.0 gives "6e+01", so digits "6" and exp 1 become "60.0". 1e-05 has exp -5, outside
// the range, so it stays "1e-05".
std::string format_float(double d) {
  if (!std::isfinite(d)) return "null";
  // The shortest digits that read back as d, then Python's layout: plain notation while the
  // decimal exponent lies in [-4, 16), else d.ddde+XX with at least two exponent digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp = 0;
  // The sign is stepped over because from_chars does not accept a leading '+'.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // A negative exponent places -exp-1 zeros after the point: 0.0001 (exp -4) gives "0." +
      // "000" + "1".
      out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      // A whole number is padded with zeros to exp+1 digits and ends in ".0": 1e15 gives 1
      // followed by fifteen zeros and ".0".
      out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  // At least two exponent digits are written, and more when needed: exp 100 gives "e+100", exp 5
  // gives "e+05".
  out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out;
}

void write_string(std::string& out, std::string_view s) {
  // Printable ASCII without a quote or backslash is written as it is (every key and most texts);
  // anything else takes the library's escaping, invalid UTF-8 replaced, so the bytes never differ.
  const bool plain = std::ranges::all_of(s, [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  if (!plain) {
    // ensure_ascii is false here, so valid non-ASCII UTF-8 stays as raw bytes, and only quotes,
    // backslashes and control characters are escaped.
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// Keys come in the Json's own order (ordered_json keeps insertion order), with no whitespace
// anywhere; integers go through to_chars.
void write_compact(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_compact(out, v);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        write_compact(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: write_string(out, j.get_ref<const std::string&>()); return;
    case Json::value_t::number_integer: write_integer(out, j.get<int64_t>()); return;
    case Json::value_t::number_unsigned: write_integer(out, j.get<uint64_t>()); return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_float: out += format_float(j.get<double>()); return;
    default: out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string dump_compact(const Json& j) {
  std::string out;
  write_compact(out, j);
  return out;
}

// No trailing newline is added.
std::string dump_file(const Json& j) {
  std::string out;
  write_pretty(out, j, 0);
  return out;
}

namespace detail {

// Containers write nothing here; their members are written separately and joined by
// write_sorted_members.
void write_scalar(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Value::Kind::Int: write_integer(out, v.int_value); return;
    case Value::Kind::Uint: write_integer(out, v.uint_value); return;
    case Value::Kind::Float: out += format_float(v.float_value); return;
    case Value::Kind::String: write_string(out, v.string); return;
    case Value::Kind::Array:
    case Value::Kind::Object: return;  // written member by member (write_sorted)
  }
}

// Each pair is a key and its value's text, already written; the caller's vector is sorted in
// place. For example, (b,1), (a,2), (b,3) gives {"a":2,"b":3}. The reserve counts two braces plus
// two quotes, a colon and a comma per member, so escaped keys may still grow the buffer.
void write_sorted_members(std::string& out, std::vector<std::pair<std::string, std::string>>& members) {
  // Stable, so of equal keys the last written stays last and is the one kept.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t size = 2;
  for (const auto& [key, text] : members) size += key.size() + text.size() + 4;
  out.reserve(out.size() + size);
  out += '{';
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (!first) out += ',';
    first = false;
    write_string(out, members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
}

}  // namespace detail
}  // namespace base::json
