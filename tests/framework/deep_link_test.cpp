#include <gtest/gtest.h>

#include "framework/internal.h"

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

}  // namespace
