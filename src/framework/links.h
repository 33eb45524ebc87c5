#pragma once
// Which command-line arguments are links of the program's own schemes ("corvane://flash/abc").

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// The scheme of `url` in lower case ("corvane" of "CORVANE://x"); empty when the text before the
// first ":" is empty or holds anything but letters, digits, "+", "-" and ".".
std::string link_scheme(std::string_view url);

// The link a command line carries: exactly one argument after the program path, in one of
// `schemes` (lower case). Anything else carries none.
std::optional<std::string> link_argument(const std::vector<std::string>& argv, const std::vector<std::string>& schemes);

}  // namespace framework

namespace framework {

// `url` parsed and written out again as the URL Standard's basic parser and serializer do, for
// links of schemes that are not special (anything but http, https, ws, wss, ftp and file): the
// scheme in lower case, tabs and newlines dropped, leading and trailing C0 controls and spaces
// dropped, userinfo, opaque host, path, query and fragment percent-encoded with their sets, "." and
// ".." path segments resolved, a port without leading zeros. The text is UTF-8; invalid sequences
// read as U+FFFD. The error says why the text is no such URL (an IPv6 host counts as none).
// serialize_url(*serialize_url(x)) == serialize_url(x).
std::expected<std::string, std::string> serialize_url(std::string_view url);

}  // namespace framework
