#include <gtest/gtest.h>

#include "framework/internal.h"
#include "framework/links.h"

namespace {

std::shared_ptr<framework::detail::AppCore> core_with(std::vector<std::string> argv) {
  auto core = std::make_shared<framework::detail::AppCore>();
  core->self = core;
  core->context.identifier = "com.norvik.corvane";
  core->context.deep_link_schemes = {"corvane"};
  core->paths = std::make_unique<framework::PathResolver>("com.norvik.corvane");
  core->argv = std::move(argv);
  return core;
}

TEST(DeepLinks, OnlyASingleLinkArgumentCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> link;
  };
  const Case cases[] = {
      {"one flash link", {"corvane", "corvane://flash/abc"}, std::vector<std::string>{"corvane://flash/abc"}},
      {"scheme in capitals", {"corvane", "CORVANE://flash/abc"}, std::vector<std::string>{"CORVANE://flash/abc"}},
      {"no argument", {"corvane"}, std::nullopt},
      {"two arguments", {"corvane", "corvane://flash/abc", "x"}, std::nullopt},
      {"another scheme", {"corvane", "https://example.com/"}, std::nullopt},
      {"scheme as a prefix of another", {"corvane", "corvanex://flash/abc"}, std::nullopt},
      {"a path", {"corvane", "/tmp/corvane://x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At start: the program's own command line.
    auto started = core_with(c.argv);
    EXPECT_EQ(framework::detail::make_deep_links(*started)->get_current(), c.link);
    // Later: a second launch's arguments.
    auto running = core_with({"corvane"});
    auto links = framework::detail::make_deep_links(*running);
    links->handle_cli(c.argv);
    EXPECT_EQ(links->get_current(), c.link);
  }
}

// What a browser's URL parser writes out (each row checked against Node 20's URL) but for an IPv6
// host and a special scheme, which are refused; a written-out link reads back as itself.
TEST(DeepLinks, LinksAreSerialisedAsTheUrlStandardSays) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  };
  const Case cases[] = {
      {"CorVane://FLASH/?layout=a&revision=b&geometry=pellion", "corvane://FLASH/?layout=a&revision=b&geometry=pellion"},
      {"corvane://flash?geometry=pellion&layout=aBc12&revision=x9Y", "corvane://flash?geometry=pellion&layout=aBc12&revision=x9Y"},
      {" \x01""corvane://fl\x09""ash/x\x0a""y?q \"<>'`{}#f \"<>'`{} ", "corvane://flash/xy?q%20%22%3C%3E'`{}#f%20%22%3C%3E'%60{}"},
      {"corvane://h/./a/../b/%2e%2E/c/.", "corvane://h/c/"},
      {"corvane://h/a/..", "corvane://h/"},
      {"corvane://h/a/.%2E?x", "corvane://h/?x"},
      {"corvane://h/..//x", "corvane://h//x"},
      {"corvane:/.//x", "corvane:/.//x"},
      {"corvane:/..//x", "corvane:/.//x"},
      {"corvane://u:p@h:0080/", "corvane://u:p@h:80/"},
      {"corvane://u@v@h/p", "corvane://u%40v@h/p"},
      {"corvane://a:b:c@h", "corvane://a:b%3Ac@h"},
      {"corvane://:@h", "corvane://h"},
      {"corvane://h:/x", "corvane://h/x"},
      {"corvane://h:65535", "corvane://h:65535"},
      {"corvane://h:65536", std::nullopt},
      {"corvane://h:8x/", std::nullopt},
      {"corvane://:80/", std::nullopt},
      {"corvane://u@/", std::nullopt},
      {"corvane://", "corvane://"},
      {"corvane:///", "corvane:///"},
      {"corvane:", "corvane:"},
      {"corvane:a b?x y#z w", "corvane:a b?x%20y#z%20w"},
      {"corvane:a\x7f""\xc3""\xa9", "corvane:a%7F%C3%A9"},
      {"corvane://\xc3""\xa9/\xc3""\xbc?\xc3""\xbc#\xc3""\xbc", "corvane://%C3%A9/%C3%BC?%C3%BC#%C3%BC"},
      {"corvane://h/a^b`{}|\\c", "corvane://h/a^b%60%7B%7D|\\c"},
      {"corvane://a b/", std::nullopt},
      {"corvane://a%20b/%zz", "corvane://a%20b/%zz"},
      {"corvane://[::1]/", std::nullopt},  // IPv6 hosts are not handled
      {"corvane://h<x/", std::nullopt},
      {"corvane://flash#?geometry=pellion", "corvane://flash#?geometry=pellion"},
      {"corvane://flash/?layout=a%41&revision=b&geometry=pellion", "corvane://flash/?layout=a%41&revision=b&geometry=pellion"},
      {"http://example.com/", std::nullopt},  // special schemes are not handled
      {"1corvane://x", std::nullopt},
      {"corvane", std::nullopt},
      {"c+v-.1://x", "c+v-.1://x"},
      {"corvane://h/\xff?\xc3", "corvane://h/%EF%BF%BD?%EF%BF%BD"},  // invalid UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto once = framework::serialize_url(c.in);
    ASSERT_EQ(once.has_value(), c.out.has_value()) << (once ? *once : once.error());
    if (!once) continue;
    EXPECT_EQ(*once, *c.out);
    EXPECT_EQ(framework::serialize_url(*once), once);
  }
}

}  // namespace
