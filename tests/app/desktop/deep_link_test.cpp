// corvane:// links in the application: which links are kept for the interface, what the activity
// log says of each, and how setup reads the start-up link and listens for later ones. The desktop's
// side is the framework's; here a stand-in hands the links over as it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/desktop/deep_link.h"
#include "test_app.h"

namespace corvane {
namespace {

using namespace corvane::testing;

struct Entry {
  base::LogLevel level;
  std::string message;
  std::string detail;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << static_cast<int>(e.level) << " " << e.message << " [" << e.detail << "]";
}

constexpr auto kWarn = base::LogLevel::Warn;
constexpr auto kInfo = base::LogLevel::Info;
constexpr const char* kIgnored = "Ignored a corvane:// link";
constexpr const char* kOpened = "Opened a flash link from Vexa";

std::string link(std::string_view query) { return "corvane://flash?" + std::string(query); }

class DeepLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.listen([this](std::string_view name, const std::string& json) {
      if (name == "flash-link") emitted.push_back(json);
    });
    seq = last_seq();
  }
  void set_up_links() { setup_deep_links(app); }
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (auto& e : entries_since(seq, "corvane::app"))
      out.push_back(Entry{e.level, e.message, e.detail.value_or("")});
    return out;
  }
  std::string take() { return invoke(app, "take_flash_link", "{}").get().json; }

  TestApp t;
  framework::App app = t.app();
  std::vector<std::string> emitted;
  uint64_t seq = 0;
};

TEST_F(DeepLinkTest, BatchesOfLinks) {
  const std::string good = link("geometry=pellion&layout=aBc12&revision=x9Y");
  const std::string canonical = "\"corvane://flash?geometry=pellion&layout=aBc12&revision=x9Y\"";
  const std::string padded = link("geometry=pellion&layout=a&revision=b&pad=");
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> batches;
    std::vector<Entry> entries;
    std::string pending;  // what take_flash_link answers first
  };
  const Case cases[] = {
      {"a refused link, then a good one",
       {{link("geometry=pellion&layout=a"), good}},
       {{kWarn, kIgnored, "no revision"}, {kInfo, kOpened, "geometry pellion, layout aBc12, revision x9Y"}},
       canonical},
      {"two good links: the second wins",
       {{link("geometry=tarnwick&layout=a&revision=b"), good}},
       {{kInfo, kOpened, "geometry pellion, layout aBc12, revision x9Y"}},
       canonical},
      {"two batches: the later wins",
       {{link("geometry=tarnwick&layout=a&revision=b")}, {good}},
       {{kInfo, kOpened, "geometry tarnwick, layout a, revision b"},
        {kInfo, kOpened, "geometry pellion, layout aBc12, revision x9Y"}},
       canonical},
      {"another host", {{"corvane://layout?geometry=pellion&layout=a&revision=b"}},
       {{kWarn, kIgnored, "not a corvane://flash link"}}, "null"},
      {"513 bytes", {{padded + std::string(513 - padded.size(), 'x')}},
       {{kWarn, kIgnored, "link is longer than 512 characters"}}, "null"},
      {"512 bytes", {{padded + std::string(512 - padded.size(), 'x')}},
       {{kInfo, kOpened, "geometry pellion, layout a, revision b"}},
       "\"corvane://flash?geometry=pellion&layout=a&revision=b\""},
      {"host in capitals and one slash, scheme in capitals, keys in another order",
       {{"CORVANE://FLASH/?revision=b&layout=a&geometry=pellion"}},
       {{kInfo, kOpened, "geometry pellion, layout a, revision b"}},
       "\"corvane://flash?geometry=pellion&layout=a&revision=b\""},
      {"a fragment", {{link("geometry=pellion&layout=a&revision=b#x")}}, {{kWarn, kIgnored, "malformed query"}}, "null"},
      {"a fragment before the query", {{"corvane://flash#?geometry=pellion&layout=a&revision=b"}},
       {{kWarn, kIgnored, "malformed query"}}, "null"},
      {"unknown keys", {{link("x=1&geometry=pellion&layout=a&y=&revision=b")}},
       {{kInfo, kOpened, "geometry pellion, layout a, revision b"}},
       "\"corvane://flash?geometry=pellion&layout=a&revision=b\""},
      {"a key given twice", {{link("geometry=pellion&layout=a&revision=b&layout=a")}},
       {{kWarn, kIgnored, "layout given more than once"}}, "null"},
      {"percent-encoded layout", {{link("geometry=pellion&layout=a%41&revision=b")}},
       {{kWarn, kIgnored, "invalid layout"}}, "null"},
      {"percent-encoded revision", {{link("geometry=pellion&layout=a&revision=%62")}},
       {{kWarn, kIgnored, "invalid revision"}}, "null"},
      {"unknown geometry", {{link("geometry=x&layout=a&revision=b")}}, {{kWarn, kIgnored, "unknown geometry"}}, "null"},
      // Written out as a URL first: the tab and the newline go, the space is encoded.
      {"a tab, a newline and a space", {{"corvane://fla\tsh?geometry=pel\nlion&layout=a&revision=b c"}},
       {{kWarn, kIgnored, "invalid revision"}}, "null"},
      {"a tab and a newline", {{"corvane://fla\tsh?geometry=pel\nlion&layout=a&revision=b"}},
       {{kInfo, kOpened, "geometry pellion, layout a, revision b"}},
       "\"corvane://flash?geometry=pellion&layout=a&revision=b\""},
      // One text that is no URL drops the batch without a word.
      {"a batch with no URL in it", {{good, "corvane://a b/"}}, {}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp fresh;
    framework::App a = fresh.app();
    size_t announced = 0;
    a.listen([&](std::string_view name, const std::string& json) {
      if (name == "flash-link") {
        EXPECT_EQ(json, "null");
        ++announced;
      }
    });
    uint64_t before = last_seq();
    setup_deep_links(a);
    for (const auto& batch : c.batches) fresh.deep_links->open(batch);
    std::vector<Entry> got;
    for (auto& e : entries_since(before, "corvane::app")) got.push_back(Entry{e.level, e.message, e.detail.value_or("")});
    EXPECT_EQ(got, c.entries);
    // One announcement for each batch that kept a link, as it has one entry.
    EXPECT_EQ(announced, static_cast<size_t>(std::ranges::count(got, std::string(kOpened), &Entry::message)));
    EXPECT_EQ(invoke(a, "take_flash_link", "{}").get().json, c.pending);
    EXPECT_EQ(invoke(a, "take_flash_link", "{}").get().json, "null");
  }
}

TEST_F(DeepLinkTest, SetupListensFirstThenHandlesTheStartUpLinkOnce) {
  t.deep_links->current = std::vector<std::string>{"corvane://FLASH/?layout=a&revision=b&geometry=pellion"};
  set_up_links();
  EXPECT_EQ(t.deep_links->handlers.size(), 1u);
  EXPECT_EQ(t.deep_links->current_reads, 1);
  EXPECT_EQ(t.deep_links->handlers_at_read, 1u);  // listening before the start-up link is read
  EXPECT_EQ(entries(), (std::vector<Entry>{{kInfo, kOpened, "geometry pellion, layout a, revision b"}}));
  EXPECT_EQ(emitted, std::vector<std::string>{"null"});

  // A second launch hands its link over; setup run again neither listens twice nor takes the later
  // launch's link, which get_current now answers, for a start-up link.
  t.deep_links->handle_cli({"corvane", "corvane://flash?geometry=quarrender&layout=c&revision=d"});
  set_up_links();
  EXPECT_EQ(t.deep_links->handlers.size(), 1u);
  EXPECT_EQ(t.deep_links->current_reads, 1);
  EXPECT_EQ(t.deep_links->registrations, 2);
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(take(), "\"corvane://flash?geometry=quarrender&layout=c&revision=d\"");
  EXPECT_EQ(take(), "null");
}

TEST_F(DeepLinkTest, FailuresOfSetupAreLoggedAndSetupGoesOn) {
  t.deep_links->registration = std::unexpected("no desktop");
  t.deep_links->current = std::vector<std::string>{"corvane://h:99999/"};
  set_up_links();
  EXPECT_EQ(entries(), (std::vector<Entry>{{kWarn, "Couldn't register corvane:// links", "no desktop"},
                                           {kWarn, "Couldn't read the start-up link", "corvane://h:99999/: port out of range"}}));
  ASSERT_EQ(t.deep_links->handlers.size(), 1u);
  // Once the loop has ended no page hears the event; the failed emit is not logged, the link is kept.
  framework::testing::end_loop(app);
  seq = last_seq();
  t.deep_links->open({link("geometry=pellion&layout=a&revision=b")});
  EXPECT_EQ(entries(), (std::vector<Entry>{{kInfo, kOpened, "geometry pellion, layout a, revision b"}}));
  EXPECT_EQ(take(), "\"corvane://flash?geometry=pellion&layout=a&revision=b\"");
}

}  // namespace
}  // namespace corvane
