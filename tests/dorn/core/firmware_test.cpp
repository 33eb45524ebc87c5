// The firmware readers: the edge cases of both formats as a table, HEX and DFU files made by other
// tools, every truncation of a file, and the descriptor with its JSON.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <variant>

#include "dorn/core/firmware/descriptor.h"
#include "dorn/core/firmware/dfu_bin.h"
#include "dorn/core/firmware/image.h"
#include "fixtures.h"

namespace dorn::core {
namespace {

using fixtures::Bytes;

// Copies the characters' bytes as they are, so the table can write raw bytes such as a UTF-8
// byte-order mark or an invalid UTF-8 pair straight into a test file.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Takes `a` by value and appends `b` to that copy, so calls can nest without changing either
// argument.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One Intel HEX line with its checksum.
std::string rec(uint8_t type, uint16_t address, const Bytes& data, std::optional<uint8_t> count = {}) {
  // The record's bytes are count, address high byte, address low byte, then type. The count
  // defaults to the data length, but a case can give another count to make the record disagree
  // with its data.
  Bytes r{count.value_or(static_cast<uint8_t>(data.size())), static_cast<uint8_t>(address >> 8),
          static_cast<uint8_t>(address), type};
  r.insert(r.end(), data.begin(), data.end());
  uint8_t sum = 0;
  // The checksum is the two's complement of the byte sum, so all bytes including it add up to zero
  // modulo 256. For an end record the bytes are 00 00 00 01, the sum is 1 and the checksum is
  // 0xFF, which gives `kEof`.
  for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
  r.push_back(static_cast<uint8_t>(-sum));
  std::string out = ":";
  // Each byte becomes two uppercase hex digits after the ':', and the line ends with a bare LF.
  // `crlf` can later turn that into CRLF.
  for (uint8_t b : r) out += fmt::format("{:02X}", b);
  return out + "\n";
}
const std::string kEof = ":00000001FF\n";

// A DFU suffix as USB DFU 1.1 lays it out (bcdDevice, idProduct, idVendor, bcdDFU,
// "UFD", bLength, dwCRC).
Bytes suffix(uint16_t vid, uint16_t pid, uint32_t crc = 0xDEADBEEF) {
  // The 16 bytes are written in this order: bcdDevice 0xFFFF, then idProduct, idVendor and bcdDFU
  // 0x011A, each little-endian, then 'U','F','D', length 16 and the CRC little-endian. The default
  // CRC is not checked by the reader; the "wrong CRC accepted" case relies on that.
  return {0xFF, 0xFF, static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(vid),
          static_cast<uint8_t>(vid >> 8), 0x1A, 0x01, 'U', 'F', 'D', 16,
          static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
          static_cast<uint8_t>(crc >> 24)};
}

std::string crlf(std::string text) {
  // Inserting '\r' at `at` pushes the '\n' to `at + 1`, so the next search starts at `at + 2`. For
  // "a\nb\n", the first '\n' at 1 becomes "\r\n", the search resumes at 3 and finds the '\n' now
  // at 4.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
  return text;
}

// Erased flash. The expected HEX images start at address 0, so any gap before the first record is
// 0xFF. `at_0x100` is 0x100 bytes of 0xFF followed by 1, 2, 3, 4, which is 0x104 bytes in all.
Bytes ff(size_t n) { return Bytes(n, 0xFF); }

using Expected = std::variant<FirmwareImage, std::string>;  // an image, or the reader's message

TEST(FirmwareImage, Table) {
  const Bytes four{1, 2, 3, 4};
  struct Case {
    std::string name;
    Bytes input;
    Expected expected;
  };
  const FirmwareImage::IntelHex at_0x100{cat(ff(0x100), four)};
  const Case cases[] = {
      {"empty", {}, "file is empty"},
      {"15 bytes, not HEX", Bytes(15, 0x41), "not a valid firmware file (no DFU suffix or Intel HEX header found)"},
      {"suffix with idProduct 0 is no suffix", cat(Bytes(20, 1), suffix(0x0483, 0)),
       "not a valid firmware file (no DFU suffix or Intel HEX header found)"},
      {"suffix alone", suffix(0x0483, 0xDF11), FirmwareImage{FirmwareImage::DfuBinary{{{}, 0x0483, 0xDF11}}}},
      {"wrong CRC accepted, bytes after the suffix ignored", cat(cat(four, suffix(0x2E8B, 0x0791, 0)), Bytes{9, 9}),
       FirmwareImage{FirmwareImage::DfuBinary{{four, 0x2E8B, 0x0791}}}},
      {"two suffixes", cat(cat(cat(four, suffix(0x2E8B, 0x0791)), Bytes{5, 6}), cat(suffix(0x2E8B, 0x1791), Bytes{7})),
       FirmwareImage{FirmwareImage::EmberlokDual{{four, 0x2E8B, 0x0791}, {{5, 6}, 0x2E8B, 0x1791}}}},
      {"three suffixes", cat(cat(suffix(1, 1), suffix(1, 2)), suffix(1, 3)), "unexpected number of DFU suffixes: 3"},
      {"DfuSe container", cat(bytes("DfuSe\x01"), suffix(0x0483, 0xDF11)), "DfuSe container files are not supported"},
      {"HEX after a byte-order mark is not HEX", bytes("\xEF\xBB\xBF" + rec(0, 0, four) + kEof),
       "not a valid firmware file (no DFU suffix or Intel HEX header found)"},
      {"HEX after a blank line is not HEX", bytes("\n" + rec(0, 0, four) + kEof),
       "not a valid firmware file (no DFU suffix or Intel HEX header found)"},
      {"data at 0x0100", bytes(rec(0, 0x100, four) + kEof), FirmwareImage{at_0x100}},
      {"CRLF endings", bytes(crlf(rec(0, 0x100, {1, 2}) + rec(0, 0x102, {3, 4}) + kEof)), FirmwareImage{at_0x100}},
      {"blank lines are counted", bytes(crlf(rec(0, 0, four) + "\n:0400000001020304F3\n")), "line 3: bad checksum"},
      {"white space around a line", bytes(rec(0, 0x100, {1, 2}) + "\t " + rec(0, 0x102, {3, 4}).substr(0, 15) + " \xC2\xA0\n" + kEof), FirmwareImage{at_0x100}},
      {"extended linear address", bytes(rec(4, 0, {0x00, 0x01}) + rec(0, 0, four) + kEof),
       FirmwareImage{FirmwareImage::IntelHex{cat(ff(0x10000), four)}}},
      {"extended segment address", bytes(rec(2, 0, {0x10, 0x00}) + rec(0, 0x10, four) + kEof),
       FirmwareImage{FirmwareImage::IntelHex{cat(ff(0x10010), four)}}},
      {"type 2 and 4 with another count change nothing",
       bytes(rec(4, 0, {0x00, 0x01, 0x00}) + rec(2, 0, {0x10}) + rec(0, 0x100, four) + kEof), FirmwareImage{at_0x100}},
      {"start addresses ignored", bytes(rec(3, 0, four) + rec(5, 0, four) + rec(0, 0x100, four) + kEof),
       FirmwareImage{at_0x100}},
      {"a later record overwrites", bytes(rec(0, 0x100, {9, 9, 9, 9}) + rec(0, 0x100, four)), FirmwareImage{at_0x100}},
      {"lines after the end are ignored", bytes(rec(0, 0x100, four) + kEof + "garbage\n:zz\n"), FirmwareImage{at_0x100}},
      {"no end record", bytes(rec(0, 0x100, four)), FirmwareImage{at_0x100}},
      {"extra bytes past the count are not copied", bytes(rec(0, 0x100, {1, 2, 3, 4, 5, 6}, 4)), FirmwareImage{at_0x100}},
      {"only an end record", bytes(kEof), "HEX file contains no data records"},
      {"only empty data records", bytes(rec(0, 0x100, {}) + kEof), "HEX file contains no data records"},
      {"':' and seven zeros", bytes(":0000000\n"), "line 1: too short"},
      {"odd digit count", bytes(":00000001FF0\n"), "line 1: invalid hex"},
      {"not a hex pair", bytes(":0000000G01FF\n"), "line 1: invalid hex"},
      {"no ':' on a later line", bytes(rec(0, 0, four) + "0000000\n"), "line 2: expected ':' prefix"},
      {"unknown record type", bytes(rec(0, 0, four) + rec(6, 0, {})), "line 2: unknown record type 0x06"},
      {"invalid UTF-8", bytes(rec(0, 0, four) + "\xC3\x28\n"), "invalid UTF-8 in HEX file"},
      {"count beyond the line", bytes(rec(0, 0, four, 5)), "line 1: byte count 5 exceeds the record's 4 data bytes"},
      {"ends above 16 MiB", bytes(rec(4, 0, {0x00, 0xFF}) + rec(0, 0xFFFE, four)),
       "line 2: address 0x00fffffe is beyond the 16 MiB image limit"},
      {"an STM32 HEX", bytes(rec(4, 0, {0x08, 0x00}) + rec(0, 0, four)),
       "line 2: address 0x08000000 is beyond the 16 MiB image limit"},
      {"address wraps at 2^32", bytes(rec(4, 0, {0xFF, 0xFF}) + rec(0, 0xFFFE, four)),
       "line 2: address 0xfffffffe is beyond the 16 MiB image limit"},
  };
  // Each case either names an image that must compare equal, or a message. A message must come
  // back as an InvalidFirmware error whose `why` is exactly that message and whose text adds the
  // "Invalid firmware: " prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FirmwareImage::parse(c.input);
    if (auto* message = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got) << "parsed";
      // `debug()` shows the unexpected error kind when the first assertion fails.
      ASSERT_TRUE(got.error().is<TransportError::InvalidFirmware>()) << got.error().debug();
      EXPECT_EQ(got.error().get<TransportError::InvalidFirmware>()->why, *message);
      EXPECT_EQ(got.error().text(), "Invalid firmware: " + *message);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(*got == std::get<FirmwareImage>(c.expected));
    }
  }
}

TEST(FirmwareImage, RecordEndingAtTheLimitIsRead) {
  // The base is 0x00FF0000 and the offset 0xFFFC, so the data starts at 0x00FFFFFC. Its four bytes
  // end exactly at 16 MiB, which is the largest image that is still accepted.
  auto got = FirmwareImage::parse(bytes(rec(4, 0, {0x00, 0xFF}) + rec(0, 0xFFFC, {1, 2, 3, 4})));
  ASSERT_TRUE(got) << got.error().text();
  const auto& data = got->get<FirmwareImage::IntelHex>()->data;
  // 16u << 20 is 16,777,216 bytes, so the image covers the whole 16 MiB space with 0xFF below the
  // record.
  ASSERT_EQ(data.size(), 16u << 20);
  EXPECT_EQ(data.back(), 4);
}

// HEX files written by srec_cat and objcopy read as srec_cat's own 0xFF-filled binary of them.
TEST(FirmwareImage, HexFromOtherTools) {
  fixtures::TempDir dir;
  // `b` is 70000 bytes, more than 64 KiB, so the tools must emit extended address records. Placed
  // at 0x8000, `b` ends at 0x19170, and `a` at 0x10 ends at 0xBC8, which leaves a gap between
  // them.
  const Bytes a = fixtures::random_bytes(3000, 1), b = fixtures::random_bytes(70000, 2);
  fixtures::write_file(dir / "a.bin", a);
  fixtures::write_file(dir / "b.bin", b);
  struct Case {
    std::string name;
    std::string make;  // writes {x}
  };
  const Case cases[] = {
      {"srec_cat, one block at 0x100", "srec_cat {a} -binary -offset 0x100 -o {x} -intel"},
      {"srec_cat, CRLF, two blocks across 64 KiB with a gap",
       "srec_cat {a} -binary -offset 0x10 {b} -binary -offset 0x8000 -o {x} -intel -line-termination=crlf"},
      {"srec_cat, 16-byte records, segment addresses",
       "srec_cat {b} -binary -offset 0x2000 -o {x} -intel -address-length=3 -obs=16"},
      {"objcopy", "objcopy -I binary -O ihex --change-addresses 0x12000 {b} {x}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command pattern is only known at run time, so it goes through `fmt::runtime`. The named
    // arguments fill in {a}, {b} and {x}.
    fixtures::run(fmt::format(fmt::runtime(c.make), fmt::arg("a", dir / "a.bin"), fmt::arg("b", dir / "b.bin"),
                              fmt::arg("x", dir / "x.hex")));
    // Turns the tool's HEX back into a binary filled with 0xFF from address 0 up to its highest
    // data byte. The reader's image must match that exactly, including leading padding and gaps.
    fixtures::run(fmt::format("srec_cat {0} -intel -fill 0xFF 0 -maximum-address {0} -intel -o {1} -binary", dir / "x.hex",
                              dir / "x.bin"));
    auto got = FirmwareImage::parse(fixtures::read_file(dir / "x.hex"));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->is<FirmwareImage::IntelHex>());
    EXPECT_TRUE(got->get<FirmwareImage::IntelHex>()->data == fixtures::read_file(dir / "x.bin"));
  }
}

// DFU files with suffixes that dfu-suffix added; two of them back to back make a dual image.
TEST(FirmwareImage, DfuFromDfuSuffix) {
  fixtures::TempDir dir;
  const Bytes first = fixtures::random_bytes(5000, 3), second = fixtures::random_bytes(4000, 4);
  // Both calls use the same `suffixed.bin` in the directory; each call reads the file back before
  // the next one overwrites it.
  const Bytes one = fixtures::with_dfu_suffix(dir, first, 0x2E8B, 0x0791);
  const Bytes two = fixtures::with_dfu_suffix(dir, second, 0x2E8B, 0x1791);
  // dfu-suffix appends exactly one 16-byte suffix and nothing else.
  ASSERT_EQ(one.size(), first.size() + 16);

  auto single = FirmwareImage::parse(one);
  ASSERT_TRUE(single) << single.error().text();
  EXPECT_TRUE(*single == (FirmwareImage{FirmwareImage::DfuBinary{{first, 0x2E8B, 0x0791}}}));

  // With the two files back to back, the segment before each suffix becomes one target, in file
  // order.
  auto dual = FirmwareImage::parse(cat(one, two));
  ASSERT_TRUE(dual) << dual.error().text();
  EXPECT_TRUE(*dual == (FirmwareImage{FirmwareImage::EmberlokDual{{first, 0x2E8B, 0x0791}, {second, 0x2E8B, 0x1791}}}));
}

// Every prefix of a file reads to an image or an error, never a crash.
TEST(FirmwareImage, EveryTruncation) {
  // Holds an extended linear record, a data record, a segment record and an end record, so cuts
  // fall inside each kind of record and between them.
  const std::string hex = rec(4, 0, {0, 1}) + rec(0, 0x10, {1, 2, 3, 4, 5, 6, 7, 8}) + rec(2, 0, {0x10, 0}) + kEof;
  const Bytes dfu = cat(cat(Bytes{1, 2, 3}, suffix(0x0483, 0xDF11)), cat(Bytes{4}, suffix(0x2E8B, 0x1791)));
  for (const Bytes& file : {bytes(hex), dfu}) {
    for (size_t n = 0; n <= file.size(); ++n) {
      // Goes through every length from 0 to the full size. A prefix that parses is not compared
      // with anything; only the kind of a failure is checked.
      auto got = FirmwareImage::parse(std::span(file).first(n));
      if (!got) {
        EXPECT_TRUE(got.error().is<TransportError::InvalidFirmware>()) << n;
      }
    }
  }
}

TEST(DfuSuffixSearch, FindsNonOverlappingSuffixesInOrder) {
  // A signature inside the first suffix's bytes is not a second suffix.
  Bytes file = cat(Bytes{0, 0}, suffix(0x0483, 0xDF11));
  file = cat(file, Bytes{1, 2, 3});
  file = cat(file, suffix(0x16C0, 0x0478));
  // The first field is the offset where a suffix starts. The first suffix sits at 2 and ends at
  // 18, and three bytes later the second one starts at 21.
  const std::vector<DfuSuffixAt> expected{{2, 0x0483, 0xDF11}, {21, 0x16C0, 0x0478}};
  EXPECT_EQ(find_dfu_suffixes(file), expected);
  // Fifteen bytes are one short of a suffix, so nothing can match.
  EXPECT_TRUE(find_dfu_suffixes(Bytes(15, 'U')).empty());
}

TEST(FirmwareInfo, DescribesEachFormat) {
  // The source is only carried into the descriptor; the expected targets depend on the image
  // alone.
  const FirmwareSource file{FirmwareSource::File{"board.bin"}};
  struct Case {
    std::string name;
    FirmwareImage image;
    FirmwareDescriptor expected;
  };
  // Targets are named from the vendor and product ids, with "Unknown" for ids not in the list. The
  // byte total adds up the targets, 7 + 5 = 12 in the dual case. A HEX image has no targets, but
  // its size still counts.
  const Case cases[] = {
      {"one image", {FirmwareImage::DfuBinary{{Bytes(10), 0x0483, 0xDF11}}},
       {FirmwareFormat::DfuBinary, file, {{"STM32 DFU", 10}}, 10, std::nullopt}},
      {"two images", {FirmwareImage::EmberlokDual{{Bytes(7), 0x2E8B, 0x0791}, {Bytes(5), 0x2E8B, 0x1791}}},
       {FirmwareFormat::EmberlokDual, file, {{"Pellion (STM32)", 7}, {"Pellion (GD32)", 5}}, 12, std::nullopt}},
      {"Intel HEX", {FirmwareImage::IntelHex{Bytes(300)}}, {FirmwareFormat::IntelHex, file, {}, 300, std::nullopt}},
      {"unknown product", {FirmwareImage::DfuBinary{{Bytes(1), 0x1234, 0x9999}}},
       {FirmwareFormat::DfuBinary, file, {{"Unknown", 1}}, 1, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(firmware_info(c.image, file) == c.expected);
  }
}

// Written by hand from the record's description: fields in order, the source as an object with the
// variant's name as its only key, a missing version as null.
TEST(FirmwareDescriptorJson, GoldenForms) {
  struct Case {
    std::string name;
    FirmwareDescriptor descriptor;
    std::string json;
  };
  const Case cases[] = {
      {"file", {FirmwareFormat::DfuBinary, {FirmwareSource::File{"a \"b\".bin"}}, {{"STM32 DFU", 4}}, 4, std::nullopt},
       R"j({"format":"DfuBinary","source":{"File":{"name":"a \"b\".bin"}},"targets":[{"name":"STM32 DFU","bytes":4}],"bytes":4,"version":null})j"},
      {"vexa", {FirmwareFormat::EmberlokDual, {FirmwareSource::Vexa{"L1", "R7"}}, {{"Pellion (STM32)", 2}, {"Pellion (GD32)", 3}}, 5, std::nullopt},
       R"j({"format":"EmberlokDual","source":{"Vexa":{"layout_id":"L1","revision_id":"R7"}},"targets":[{"name":"Pellion (STM32)","bytes":2},{"name":"Pellion (GD32)","bytes":3}],"bytes":5,"version":null})j"},
      {"radio", {FirmwareFormat::Bundle, {FirmwareSource::Radio{"1.2.3"}}, {}, 0, "v1"},
       R"j({"format":"Bundle","source":{"Radio":{"version":"1.2.3"}},"targets":[],"bytes":0,"version":"v1"})j"},
      {"hex", {FirmwareFormat::IntelHex, {FirmwareSource::File{"k.hex"}}, {}, 32256, std::nullopt},
       R"j({"format":"IntelHex","source":{"File":{"name":"k.hex"}},"targets":[],"bytes":32256,"version":null})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the compact text exactly: the order of fields, the escaping of the quotes in the file
    // name, and null for a missing version.
    EXPECT_EQ(base::json::dump_compact(base::json::to_json(c.descriptor)), c.json);
    // Reading the golden text back must give the same descriptor, so writing and reading stay each
    // other's inverse.
    auto back = base::json::from_text<FirmwareDescriptor>(c.json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == c.descriptor);
  }
  auto bad = base::json::from_text<FirmwareDescriptor>(
      R"j({"format":"IntelHex","source":{"Disk":{}},"targets":[],"bytes":1,"version":null})j");
  ASSERT_FALSE(bad);
  // Column 37 is the closing quote of "Disk", where the variant's name has been read.
  EXPECT_EQ(bad.error().text(), "unknown variant `Disk`, expected one of `File`, `Vexa`, `Radio` at line 1 column 37");
}

}  // namespace
}  // namespace dorn::core
