/*
 * Tests deep-link handling in two ways. The first is which command lines yield a current link,
 * both at start and when a second launch's arguments arrive through handle_cli. The second is how
 * serialize_url writes URLs out, compared against Node's WHATWG URL parser run as a child process.
 * core_with builds a small AppCore whose self pointer, identifier, schemes, path resolver and argv
 * are set before make_deep_links reads it. The serialisation test needs /usr/bin/node. node_hrefs
 * writes all inputs to one JSON file, runs one script over them and reads back one href or null
 * per input, in order.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/internal.h"
#include "framework/links.h"

namespace {

std::shared_ptr<framework::detail::AppCore> core_with(std::vector<std::string> argv) {
  auto core = std::make_shared<framework::detail::AppCore>();
  // self is filled from the owning shared_ptr before anything reads the core.
  core->self = core;
  core->context.identifier = "com.norvik.corvane";
  // Only "corvane" is registered. The cases expect a link for that scheme in any letter case, and
  // none for a longer scheme that merely begins with it, such as "corvanex".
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
  // Each case is checked both at start and through handle_cli, so the two paths must agree. A link
  // counts only as the sole argument after the program name: "two arguments" yields none even
  // though its first argument is a valid link.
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
    // Here the core's own argv is the input, so the link must show in get_current straight after
    // make_deep_links.
    EXPECT_EQ(framework::detail::make_deep_links(*started)->get_current(), c.link);
    // Later: a second launch's arguments.
    auto running = core_with({"corvane"});
    auto links = framework::detail::make_deep_links(*running);
    links->handle_cli(c.argv);
    EXPECT_EQ(links->get_current(), c.link);
  }
}

// Node's URL parser (the WHATWG URL Standard) on each input: the href it writes out, or none where
// it refuses the input. Invalid UTF-8 reaches it as U+FFFD, as a JavaScript string holds it.
std::vector<std::optional<std::string>> node_hrefs(const std::vector<std::string_view>& inputs) {
  nlohmann::json list = nlohmann::json::array();
  for (auto in : inputs) list.push_back(std::string(in));
  // mkstemp rewrites the six X's in place, so pattern holds the real file name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-urls-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  EXPECT_GE(fd, 0);
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, which the last case
  // relies on. Indent -1 gives compact output, and false keeps non-ASCII characters as raw UTF-8.
  const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
  const std::string script =
      "const inputs = JSON.parse(require(\"fs\").readFileSync(process.argv[1], \"utf8\"));"
      "console.log(JSON.stringify(inputs.map(s => { try { return new URL(s).href; } catch { return null; } })));";
  // The script sits in single quotes on a shell command line, so it may contain no single quote.
  // The file name follows and reaches the script as process.argv[1].
  FILE* pipe = ::popen(("/usr/bin/node -e '" + script + "' " + pattern).c_str(), "r");
  std::string out;
  char buffer[4096];
  // Reads until end of file. The loop is skipped when popen failed.
  for (size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // A failed popen counts as -1, so the check fails either way and prints whatever Node wrote.
  EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0) << out;
  std::filesystem::remove(pattern);
  std::vector<std::optional<std::string>> hrefs;
  const auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (!parsed.is_array()) {
    ADD_FAILURE() << "node wrote " << out;
    // Every entry is nullopt here, and the count still equals the inputs, so the caller's size
    // assertion holds and only this failure is reported.
    return std::vector<std::optional<std::string>>(inputs.size());
  }
  // A null from the script, meaning Node refused the input, becomes nullopt. Each string becomes
  // its href.
  for (const auto& href : parsed) hrefs.push_back(href.is_string() ? std::optional(href.get<std::string>()) : std::nullopt);
  return hrefs;
}

// What Node's URL parser writes out, but for an IPv6 host and a special scheme, which are refused;
// a written-out link reads back as itself.
TEST(DeepLinks, LinksAreSerialisedAsTheUrlStandardSays) {
  struct Case {
    std::string_view in;
    // Set where Node gives an href but serialize_url returns an error.
    bool refused_here = false;  // Node reads it; links never have it
  };
  const std::vector<Case> cases{
      {"CorVane://FLASH/?layout=a&revision=b&geometry=pellion"},
      {"corvane://flash?geometry=pellion&layout=aBc12&revision=x9Y"},
      {" \x01""corvane://fl\x09""ash/x\x0a""y?q \"<>'`{}#f \"<>'`{} "},
      {"corvane://h/./a/../b/%2e%2E/c/."},
      {"corvane://h/a/.."},
      {"corvane://h/a/.%2E?x"},
      {"corvane://h/..//x"},
      {"corvane:/.//x"},
      {"corvane:/..//x"},
      {"corvane://u:p@h:0080/"},
      {"corvane://u@v@h/p"},
      {"corvane://a:b:c@h"},
      {"corvane://:@h"},
      {"corvane://h:/x"},
      {"corvane://h:65535"},
      {"corvane://h:65536"},
      {"corvane://h:8x/"},
      {"corvane://:80/"},
      {"corvane://u@/"},
      {"corvane://"},
      {"corvane:///"},
      {"corvane:"},
      {"corvane:a b?x y#z w"},
      {"corvane:a\x7f""\xc3""\xa9"},
      {"corvane://\xc3""\xa9/\xc3""\xbc?\xc3""\xbc#\xc3""\xbc"},
      {"corvane://h/a^b`{}|\\c"},
      {"corvane://a b/"},
      {"corvane://a%20b/%zz"},
      {"corvane://[::1]/", true},  // IPv6 hosts are not handled
      {"corvane://h<x/"},
      {"corvane://flash#?geometry=pellion"},
      {"corvane://flash/?layout=a%41&revision=b&geometry=pellion"},
      {"http://example.com/", true},  // special schemes are not handled
      {"1corvane://x"},
      {"corvane"},
      {"c+v-.1://x"},
      {"corvane://h/\xff?\xc3"},  // invalid UTF-8 reads as U+FFFD
  };
  std::vector<std::string_view> inputs;
  for (const auto& c : cases) inputs.push_back(c.in);
  const auto node = node_hrefs(inputs);
  ASSERT_EQ(node.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.in);
    auto once = framework::serialize_url(c.in);
    if (c.refused_here) {
      EXPECT_TRUE(node[i].has_value());
      EXPECT_FALSE(once.has_value());
      continue;
    }
    // On a mismatch this prints serialize_url's own output or its error text.
    ASSERT_EQ(once.has_value(), node[i].has_value()) << (once ? *once : once.error());
    if (!once) continue;
    EXPECT_EQ(*once, *node[i]);
    // Serialising a written-out link again must give the same text.
    EXPECT_EQ(framework::serialize_url(*once), once);
  }
}

}  // namespace
