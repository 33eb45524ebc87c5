// The texts an update run makes of what the board reports: image hashes, the version a half runs,
// the halves named, and which half carries another image than the bundle's.
//
// The input is cut into pieces (a length byte, then its bytes): flags, a hash, a version, the
// reported hashes of up to three halves, the right image; the rest is the left image. Invariants: a
// short hash is the hash's lower-case hex, whole up to 10 bytes, else its first and last 8 digits
// around "…"; a report's sentence names its half and the short hash, and the version or "(no
// version)"; the halves come left first and are named in that order; a half is said to carry another
// image exactly when its bundle image has a hash and the reported one differs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "check.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/text.h"
#include "driver.h"

using namespace dorn::update;

namespace {

void check_short_hash(const std::vector<uint8_t>& hash) {
  const std::string hex = base::hex_text(hash);
  FUZZ_CHECK(hex.size() == 2 * hash.size());
  FUZZ_CHECK(std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  const std::string got = short_hash(hash);
  if (hash.size() <= 10) FUZZ_CHECK(got == hex);
  else FUZZ_CHECK(got == hex.substr(0, 8) + "\u2026" + hex.substr(hex.size() - 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces input(data, size);
  const uint8_t flags = input.byte();
  const auto hash = input.piece(64);
  const auto version_bytes = input.piece(64);
  const std::string version(version_bytes.begin(), version_bytes.end());
  std::vector<CarriedHash> carried;
  for (int i = 0, n = flags & 3; i < n; ++i) carried.emplace_back((flags >> (2 + i)) & 1 ? Half::Right : Half::Left, input.piece(64));
  Bundle bundle;
  bundle.right_image = input.piece(255);
  bundle.left_image = input.rest();

  check_short_hash(hash);
  for (const auto& [half, reported] : carried) check_short_hash(reported);

  const Half half = flags & 0x80 ? Half::Right : Half::Left;
  const std::string named = std::string("The ") + std::string(half_text(half)) + " half came back ";
  FUZZ_CHECK(running_report_text(running_report::Written{hash, (flags & 0x40) != 0}, half) ==
             named + "running " + short_hash(hash) + ".");
  const std::string different = running_report_text(running_report::Different{hash, version}, half);
  FUZZ_CHECK(different.starts_with(named));
  if (hash.empty()) {
    FUZZ_CHECK(different == named + "but reports nothing running.");
  } else {
    FUZZ_CHECK(different.find(short_hash(hash)) != std::string::npos);
    FUZZ_CHECK(different.find(version.empty() ? "(no version)" : version) != std::string::npos);
  }
  FUZZ_CHECK(running_report_text(running_report::Problem{version}, half) == version);

  std::vector<Half> halves;
  for (const auto& [h, reported] : carried) halves.push_back(h);
  const auto ordered = left_first(halves);
  FUZZ_CHECK(std::ranges::is_sorted(ordered) && ordered.size() == halves.size());
  FUZZ_CHECK(std::ranges::count(ordered, Half::Left) == std::ranges::count(halves, Half::Left));
  std::string joined;
  for (Half h : ordered) joined += (joined.empty() ? "" : " and ") + std::string(half_text(h));
  FUZZ_CHECK(side_text(halves) == joined);
  FUZZ_CHECK(half_texts(halves).size() == halves.size());

  const auto carrying = carrying_text(carried, bundle);
  std::optional<std::string> expected;
  for (const auto& [h, reported] : carried) {
    const auto own = image_hash(h == Half::Left ? bundle.left_image : bundle.right_image);
    if (!own || *own == reported) continue;
    expected = "the " + std::string(half_text(h)) + " half is carrying " +
               (reported.empty() ? std::string("nothing it would name") : short_hash(reported));
    break;
  }
  FUZZ_CHECK(carrying == expected);
  return 0;
}
