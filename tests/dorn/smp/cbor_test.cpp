/*
 * Tests the CBOR codec in dorn::smp::cbor from both sides. The encoder must write the shortest
 * head for each value and keep map entries in the given order, and every encoded row must decode
 * back to an equal value. The decoder must also read forms the encoder never writes: indefinite
 * lengths, over-long heads, tags, floats and simple values. It must refuse bad input with exact
 * error texts, including depth and string-size limits. The last test decodes a hostile reply in a
 * child process whose address space is capped.
 */
#include "dorn/smp/cbor.h"

#include "hex.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace dorn::smp::cbor {
namespace {

using testing::hex;

// Two lowercase digits per byte and no separators, so the result compares directly with the
// tables' hex once their spaces are erased.
std::string to_hex(const Bytes& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Entries stay in the initializer list's order, which the row that writes "z" before "a" depends
// on.
Value map(std::initializer_list<std::pair<std::string, Value>> entries) {
  Map m;
  for (const auto& [k, v] : entries) m.emplace_back(Value::text(k), v);
  return Value(std::move(m));
}

// The starting empty array already counts as one level, so the loop wraps it levels-1 more times;
// nested(3) is [[[]]].
Value nested(size_t levels) {
  Value v{Array{}};
  for (size_t i = 1; i < levels; ++i) v = Value(Array{v});
  return v;
}

// Encodings from the standard's table of examples, and what the boards need of a request: the
// shortest head at each size boundary and map entries in the order given.
TEST(Cbor, WritesTheShortestFormInOrder) {
  const std::vector<std::pair<Value, std::string>> rows = {
      {Value(uint64_t{0}), "00"},
      {Value(uint64_t{23}), "17"},
      {Value(uint64_t{24}), "1818"},
      {Value(uint64_t{255}), "18ff"},
      {Value(uint64_t{256}), "190100"},
      {Value(uint64_t{65535}), "19ffff"},
      {Value(uint64_t{65536}), "1a00010000"},
      {Value(uint64_t{4294967295}), "1affffffff"},
      {Value(uint64_t{4294967296}), "1b0000000100000000"},
      {Value(uint64_t{18446744073709551615u}), "1bffffffffffffffff"},
      {Value::integer(-1), "20"},
      {Value::integer(-24), "37"},
      {Value::integer(-25), "3818"},
      {Value::integer(-256), "38ff"},
      {Value::integer(-257), "390100"},
      {Value(Bytes{1, 2, 3, 4}), "4401020304"},
      {Value::text(""), "60"},
      {Value::text("IETF"), "6449455446"},
      {Value(Bytes(24, 0xAA)), "5818" + std::string(48, 'a')},
      {Value(true), "f5"},
      {Value(Null{}), "f6"},
      {map({{"z", Value(uint64_t{1})}, {"a", Value(Array{Value(uint64_t{2}), Value(false)})}}), "a2617a01616182 02f4"},
  };
  // Each row checks both the exact bytes written and that decoding those bytes gives back an equal
  // value.
  for (const auto& [value, expected] : rows) {
    std::string want(expected);
    // Spaces in the expected text only group bytes for reading.
    std::erase(want, ' ');
    EXPECT_EQ(to_hex(encode(value)), want);
    auto back = decode(encode(value));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, value) << want;
  }
}

TEST(Cbor, ReadsIndefiniteLengthsAndOtherForms) {
  // These forms are only read, never written, so there is no round trip; the repeated-key row
  // decodes to a map holding just the first "a" and "b".
  const std::vector<std::pair<std::string_view, Value>> rows = {
      {"5f42010243030405ff", Value(Bytes{1, 2, 3, 4, 5})},
      {"7f657374726561646d696e67ff", Value::text("streaming")},
      {"9fff", Value(Array{})},
      {"bf61610161629f0203ffff", map({{"a", Value(uint64_t{1})}, {"b", Value(Array{Value(uint64_t{2}), Value(uint64_t{3})})}})},
      {"9f018202039f0405ffff",
       Value(Array{Value(uint64_t{1}), Value(Array{Value(uint64_t{2}), Value(uint64_t{3})}),
                   Value(Array{Value(uint64_t{4}), Value(uint64_t{5})})})},
      {"1801", Value(uint64_t{1})},              // a longer head than needed is still read
      {"c11a514b67b0", Value(uint64_t{1363896240})},  // a tag's item, the tag dropped
      {"f90000", Value(0.0)},
      {"f93c00", Value(1.0)},
      {"fa47c35000", Value(100000.0)},
      {"fb3ff199999999999a", Value(1.1)},
      {"f7", Value(Simple{23})},
      {"f8ff", Value(Simple{255})},
      // A repeated key: the first counts.
      {"a3616101616202616103", map({{"a", Value(uint64_t{1})}, {"b", Value(uint64_t{2})}})},
  };
  for (const auto& [text, expected] : rows) {
    auto value = decode(hex(text));
    ASSERT_TRUE(value) << text << ": " << value.error();
    EXPECT_EQ(*value, expected) << text;
  }
  // find on the decoded map returns the first value of a repeated key (1, not 3) and null for a
  // key that is absent.
  auto m = decode(hex("a3616101616202616103"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->find("a")->as_int(), 1);
  EXPECT_EQ(m->find("c"), nullptr);
  // INT64_MIN fits. Since Negative{2^63} gives nullopt while INT64_MIN does not, Negative must
  // hold the raw CBOR argument: -1-2^63 is below the int64 range.
  EXPECT_EQ(Value::integer(-9223372036854775807 - 1).as_int(), -9223372036854775807 - 1);
  EXPECT_EQ(Value(Negative{9223372036854775808u}).as_int(), std::nullopt);
}

TEST(Cbor, Limits) {
  // 256 levels of nesting are read, 257 are not.
  EXPECT_TRUE(decode(encode(nested(256))));
  EXPECT_EQ(decode(encode(nested(257))).error(), "nested deeper than 256 levels");
  // Only containers count: tags around them and the items in the deepest one add no level.
  Bytes tagged_levels;
  // Each pair is tag 6 (0xc6) around a one-item array (0x81): 256 arrays, and so 256 levels, with
  // 0x01 as the innermost item.
  for (int i = 0; i < 256; ++i) tagged_levels.insert(tagged_levels.end(), {0xc6, 0x81});
  tagged_levels.push_back(0x01);
  EXPECT_TRUE(decode(tagged_levels));
  // 4096 tags in a row decode to the bare integer; tags are dropped and count toward no limit.
  Bytes tags(4096, 0xc6);
  tags.push_back(0x01);
  EXPECT_EQ(decode(tags), Value(uint64_t{1}));
  // A string of 4096 bytes is read, 4097 are not; an indefinite string counts whole.
  EXPECT_TRUE(decode(encode(Value(std::string(4096, 'x')))));
  EXPECT_EQ(decode(encode(Value(std::string(4097, 'x')))).error(), "a string of 4097 bytes, over 4096");
  // An indefinite byte string of two 2048-byte chunks totals exactly 4096 bytes, the largest
  // allowed.
  Bytes chunks{0x5f};
  for (int i = 0; i < 2; ++i) {
    Bytes part = encode(Value(Bytes(2048, 0x11)));
    chunks.insert(chunks.end(), part.begin(), part.end());
  }
  chunks.push_back(0xff);
  EXPECT_TRUE(decode(chunks));
  // One more 1-byte chunk, placed before the closing break, brings the total to 4097.
  chunks.insert(chunks.end() - 1, {0x41, 0x00});
  EXPECT_EQ(decode(chunks).error(), "a string of over 4096 bytes");

  // In the 0x5a and 0x5b rows the 4096-byte limit is hit before the byte count left is checked; in
  // the 0x9b row an array count larger than the bytes remaining is refused outright.
  const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"", "the item ends early"},
      {"19 01", "the item ends early"},
      {"5a ffffffff 00", "a string of 4294967295 bytes, over 4096"},
      {"5b ffffffffffffffff", "a string of 18446744073709551615 bytes, over 4096"},
      {"45 0102", "a string longer than the bytes left"},
      {"9b ffffffffffffffff", "array longer than the bytes left"},
      {"83 01 02", "array longer than the bytes left"},
      {"82 19 01", "the item ends early"},
      {"bb 0000000100000000 01", "map longer than the bytes left"},
      {"a1 61 61", "the item ends early"},
      {"9f 01 02", "the item ends early"},
      {"bf 61 61", "the item ends early"},
      {"01 02", "1 byte after the item"},
      {"01 02 03", "2 bytes after the item"},
      {"ff", "a break outside an indefinite item"},
      {"1c", "reserved additional information 28"},
      {"1f", "indefinite length on 0x1f"},
      {"df 01", "indefinite length on 0xdf"},
      {"5f 61 61 ff", "a chunk of an indefinite string is not a definite string of its type"},
      {"7f 7f ff ff", "a chunk of an indefinite string is not a definite string of its type"},
      {"f8 10", "simple value 16 in two bytes"},
  };
  for (const auto& [text, error] : rows) {
    auto value = decode(hex(text));
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), error) << text;
  }
}

// A 64 KiB reply of arrays in arrays, each announcing as many items as bytes are left, is read
// (and refused) in a process with little address space to spare: what the open arrays reserve
// together stays near the reply's own size.
TEST(CborDeathTest, NestedCountsReserveNoMoreThanTheReplyHolds) {
#if defined(__SANITIZE_ADDRESS__)
  // The death test cannot run here, because the sanitizer's shadow memory does not fit under the
  // address-space cap.
  GTEST_SKIP() << "an address space limit and the sanitizer's shadow memory do not mix";
#endif
  constexpr size_t kSize = 64 * 1024;
  Bytes reply;
  // Each 0x9a head announces as many items as bytes follow it; the first head announces 65536-5 =
  // 65531. The innermost array is filled exactly by the zero bytes, so its parent runs out and
  // decoding ends with "the item ends early".
  while (reply.size() + 5 < kSize && reply.size() < 5 * kMaxDepth) {
    const auto n = static_cast<uint32_t>(kSize - reply.size() - 5);
    reply.insert(reply.end(), {0x9a, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  reply.resize(kSize, 0x00);
  auto decode_capped = [&reply] {
    // Whatever is mapped now, and 64 MiB more.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    // The first field of statm is the total mapped size in pages.
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
    const rlimit cap{limit, limit};
    // Exit code 2 marks a cap that could not be set, which is distinct from a wrong decode (1).
    if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
    auto value = decode(reply);
    // _Exit ends the child without destructors or atexit handlers; only the expected error gives
    // 0, so any allocation failure or crash fails the test.
    std::_Exit(!value && value.error() == "the item ends early" ? 0 : 1);
  };
  EXPECT_EXIT(decode_capped(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dorn::smp::cbor
