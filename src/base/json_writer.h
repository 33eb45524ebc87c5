#pragma once
// Writing JSON text: compact for replies and events, indented for files, with floats and strings as
// Python's json module writes them.

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace base::json {

using Json = nlohmann::ordered_json;

// Without any whitespace. Floats in their shortest round-trip form, laid out as Python's repr
// (60.0, 0.0001, 1e-05, 1e+16); a float that is not finite is null.
std::string dump_compact(const Json& j);
void write_compact(std::string& out, const Json& j);
// One text as dump_compact writes it, quotes included.
void write_string(std::string& out, std::string_view s);
template <class T>
  requires std::is_integral_v<T>
void write_integer(std::string& out, T n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}
// One float as dump_compact writes it.
std::string format_float(double d);
// Two spaces per level, ": " after keys, no newline at the end: the same bytes as Python's
// json.dumps(value, indent=2, ensure_ascii=False).
std::string dump_file(const Json& j);

}  // namespace base::json
