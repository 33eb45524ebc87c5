#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Every kind of byte at once: controls, NUL, each ASCII punctuation mark, DEL and UTF-8.
constexpr std::string_view kAll = "\0\x01 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x7f\xc3\xa9" "aZ09"sv;

// The rows of the encodings the program sends: the web service's path segments and the support
// mail's subject and body (RFC 3986's unreserved bytes kept, as Python's urllib.parse.quote with
// safe "-._~" gives them), and the parts of a deep link (the URL Standard's sets, as a browser
// writes them).
TEST(Percent, EncodesTheBytesOfItsSet) {
  const base::PercentEncodeSet& unreserved = base::kAllButUnreservedSet;
  struct Case {
    std::string_view name, text;
    const base::PercentEncodeSet& set;
    std::string_view encoded;
  } cases[] = {
      {"nothing", "", unreserved, ""},
      {"unreserved bytes", "aBc-1_2.x~", unreserved, "aBc-1_2.x~"},
      {"a slash", "a/b", unreserved, "a%2Fb"},
      {"a space and a percent sign", "a b%", unreserved, "a%20b%25"},
      {"dots", "...", unreserved, "..."},
      {"UTF-8", "\xc3\xa9", unreserved, "%C3%A9"},
      {"a query and a fragment", "?#", unreserved, "%3F%23"},
      {"a report name", "corvane-report-a_B~.txt", unreserved, "corvane-report-a_B~.txt"},
      {"a mail subject", "Wireless Pellion report x y+&=?#%\xc3\xa9\"'.txt", unreserved,
       "Wireless%20Pellion%20report%20x%20y%2B%26%3D%3F%23%25%C3%A9%22%27.txt"},
      {"every kind, unreserved kept", kAll, unreserved,
       "%00%01%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%7F%C3%A9aZ09"},
      {"C0 control set", kAll, base::kC0ControlSet,
       "%00%01 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%7F%C3%A9aZ09"},
      {"fragment set", kAll, base::kFragmentSet,
       "%00%01%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~%7F%C3%A9aZ09"},
      {"query set", kAll, base::kQuerySet, "%00%01%20!%22%23$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~%7F%C3%A9aZ09"},
      {"path set", kAll, base::kPathSet,
       "%00%01%20!%22%23$%&'()*+,-./:;%3C=%3E%3F@[\\]^_%60%7B|%7D~%7F%C3%A9aZ09"},
      {"userinfo set", kAll, base::kUserinfoSet,
       "%00%01%20!%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%7F%C3%A9aZ09"},
      {"a deep link's query", "layout=a%41&x y", base::kQuerySet, "layout=a%41&x%20y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::percent_encode(c.text, c.set), c.encoded);
    std::string out = "kept:";
    base::append_percent_encoded(out, c.text, c.set);
    EXPECT_EQ(out, "kept:" + std::string(c.encoded));
  }
}

}  // namespace
