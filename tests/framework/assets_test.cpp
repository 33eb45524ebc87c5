/*
 * Tests an asset store built from framework_test_assets() against fixture files on disk. It covers
 * lookup by exact table path, serving of request URIs through a fallback chain, content types by
 * extension, percent decoding, and Brotli decompression of damaged input. The fixture helper reads
 * the same file from FIXTURE_DIST, so each stored or served entry is compared byte for byte with
 * its source. Table entries carry a brotli field, which the last test cuts at intervals to check
 * that partial or padded streams are rejected.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

// Supplies the table whose 13 entries the first test counts.
framework::AssetTable framework_test_assets();

namespace {

// A missing fixture file yields an empty vector rather than an error, so a wrong path shows up as
// a byte mismatch.
std::vector<std::uint8_t> fixture(const std::string& relative) {
  std::ifstream in(std::string(FIXTURE_DIST) + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test builds a fresh store, so no test sees state left by another.
framework::AssetStore store() { return framework::AssetStore(framework_test_assets()); }

TEST(AssetStore, EveryFileComesBackWhole) {
  auto assets = store();
  // Adding or removing an asset changes this count.
  ASSERT_EQ(assets.size(), 13u);
  for (const auto& entry : assets.entries()) {
    SCOPED_TRACE(std::string(entry.path));
    auto bytes = assets.get_asset(entry.path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, fixture(std::string(entry.path)));
  }
}

// Lookup does no normalisation: the leading slash is required, case matters, and neither a prefix
// nor a folder matches, while dot files and non-ASCII names are found as stored.
TEST(AssetStore, LookupNeedsTheExactTablePath) {
  auto assets = store();
  struct Case {
    const char* name;
    const char* path;
    bool found;
  };
  const Case cases[] = {
      {"with its slash", "/index.html", true},
      {"without the leading slash", "index.html", false},
      {"two slashes", "//index.html", false},
      {"other case", "/INDEX.html", false},
      {"prefix of a path", "/index.htm", false},
      {"folder of files", "/fonts", false},
      {"empty", "", false},
      {"dot file", "/.lock", true},
      {"non-ASCII name", "/icons/ünï.svg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets.get_asset(c.path).has_value(), c.found);
  }
}

// As the cases show, a request is tried as its decoded path, with a trailing slash dropped, with
// .html appended, and with /index.html appended. Anything unmatched gets /index.html, including
// router routes, traversal, a malformed escape and an encoded NUL.
TEST(AssetStore, RequestsFollowTheFallbackChain) {
  auto assets = store();
  struct Case {
    const char* name;
    const char* uri;
    const char* served;
  };
  const Case cases[] = {
      {"root", "corvane://localhost/", "/index.html"},
      {"no path at all", "corvane://localhost", "/index.html"},
      {"a file", "corvane://localhost/styles-0123456789abcdef.css", "/styles-0123456789abcdef.css"},
      {"trailing slash dropped", "corvane://localhost/_redirects/", "/_redirects"},
      {"path + .html", "corvane://localhost/about", "/about.html"},
      {"path + /index.html", "corvane://localhost/nested", "/nested/index.html"},
      {"folder with slash", "corvane://localhost/nested/", "/nested/index.html"},
      {"route of the router", "corvane://localhost/layout", "/index.html"},
      {"nested route", "corvane://localhost/battery/sessions/7", "/index.html"},
      {"query and fragment ignored", "corvane://localhost/about?x=1#top", "/about.html"},
      {"percent-encoded space", "corvane://localhost/with%20space.txt", "/with space.txt"},
      {"percent-encoded UTF-8", "corvane://localhost/icons/%C3%BCn%C3%AF.svg", "/icons/ünï.svg"},
      {"encoded slash is part of the path", "corvane://localhost/fonts%2Fvexa.woff", "/fonts/vexa.woff"},
      {"traversal stays in the table", "corvane://localhost/../../etc/passwd", "/index.html"},
      {"malformed escape", "corvane://localhost/bad%zz", "/index.html"},
      {"encoded NUL", "corvane://localhost/index.html%00.png", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = assets.serve(c.uri);
    ASSERT_TRUE(served.has_value());
    // Both the chosen path and its bytes are checked, so serving the right name with the wrong
    // content still fails.
    EXPECT_EQ(served->path, c.served);
    EXPECT_EQ(served->bytes, fixture(c.served));
  }
}

// A default store has no index page, so even the root gets nothing instead of a fallback.
TEST(AssetStore, NothingIsServedWithoutAnIndexPage) {
  framework::AssetStore empty;
  EXPECT_FALSE(empty.serve("corvane://localhost/").has_value());
  EXPECT_FALSE(empty.get_asset("/index.html").has_value());
}

// Names with no listed extension get application/octet-stream, and that includes .tar.gz, a dot
// file and a bare "html"; _redirects is the one extensionless name given text/plain.
TEST(ContentTypes, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/corvane-ui-0123456789abcdef.js", "text/javascript"},
      {"/styles-0123456789abcdef.css", "text/css"},
      {"/corvane-ui-0123456789abcdef_bg.wasm", "application/wasm"},
      {"/icons/flashing.svg", "image/svg+xml"},
      {"/boards/pellion.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/fonts/inter-latin-var.woff2", "font/woff2"},
      {"/fonts/vexa.woff", "font/woff"},
      {"/fonts/OFL.txt", "text/plain"},
      {"/_redirects", "text/plain"},
      {"/.lock", "application/octet-stream"},
      {"/html", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(framework::content_type_for(path), type);
  }
}

// Decoding gives nullopt for a stray or short percent sign, a non-hex digit, an encoded NUL, and
// bytes that are not valid UTF-8: a cut sequence, an overlong slash and a surrogate. A plus stays
// a plus, and the empty string decodes to itself.
TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%2F", "/"},
      {"%2f%2F", "//"},
      {"%C3%A9", "é"},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%G0", std::nullopt},
      {"%00", std::nullopt},
      {"%C3", std::nullopt},
      {"%C0%AF", std::nullopt},
      {"%ED%A0%80", std::nullopt},
      {"+", "+"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(framework::percent_decode(c.in), c.out);
  }
}

TEST(Brotli, CorruptOrCutStreamsGiveNothing) {
  auto table = framework_test_assets();
  const auto& font = *std::find_if(table.entries.begin(), table.entries.end(),
                                   [](const auto& e) { return e.path == "/fonts/vexa.woff"; });
  auto whole = std::vector<std::uint8_t>(font.brotli.begin(), font.brotli.end());
  ASSERT_TRUE(framework::brotli_decompress(whole).has_value());
  // Cuts start at 0 and step by 97 bytes, so the empty stream is the first case and the whole
  // stream is never one.
  for (size_t cut = 0; cut < whole.size(); cut += 97) {
    SCOPED_TRACE(cut);
    // In a buffer of exactly the cut's size, so a read past it is a read past the buffer.
    std::vector<std::uint8_t> exact(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    // Drops spare capacity so that the buffer really ends at the cut.
    exact.shrink_to_fit();
    EXPECT_FALSE(framework::brotli_decompress(exact).has_value());
  }
  // A single byte after a complete stream also counts as corrupt.
  auto trailing = whole;
  trailing.push_back(0);
  EXPECT_FALSE(framework::brotli_decompress(trailing).has_value());
}

}  // namespace
