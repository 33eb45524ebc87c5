// Each model's key list as the page keeps it: the matrix row and column of every key index, read
// from the shared file and checked against the lists the sessions use.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/transport/session_events.h"
#include "sim/late_thread.h"

namespace cvn::transport {
namespace {

TEST(SharedKeyLists, MatchTheSessionsLists) {
  std::ifstream in(std::string(CORVANE_HID_FIXTURES) + "/key_lists.json", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const auto lists = nlohmann::json::parse(text.str());
  const std::pair<const char*, const KeyboardProfile&> models[] = {
      {"SkelmirQv", skelmir_qv_profile()},
      {"FennicQv", fennic_qv_profile()},
      {"Quarrender", quarrender_profile()},
      {"Pellion", pellion_profile()},
  };
  ASSERT_EQ(lists.size(), std::size(models));
  for (const auto& [name, profile] : models) {
    SCOPED_TRACE(name);
    std::vector<std::vector<int>> native;
    for (const auto& k : profile.keys) native.push_back({k.row, k.col});
    EXPECT_EQ(lists.at(name).get<std::vector<std::vector<int>>>(), native);
  }
  EXPECT_EQ(profile_for_model(dorn::core::KeyboardModel::WirelessPellion).keys.data(), pellion_profile().keys.data());
}

// Everything a session reads of the four profiles, folded into one number (FNV-1a).
uint64_t profiles_digest() {
  uint64_t digest = 0xcbf29ce484222325u;
  const auto fold = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) digest = (digest ^ (v & 0xff)) * 0x100000001b3u;
  };
  const auto fold_text = [&](std::string_view text) {
    fold(text.size());
    for (unsigned char c : text) fold(c);
  };
  for (auto model : {dorn::core::KeyboardModel::SkelmirQv, dorn::core::KeyboardModel::FennicQv,
                     dorn::core::KeyboardModel::Quarrender, dorn::core::KeyboardModel::WirelessPellion}) {
    const KeyboardProfile& profile = profile_for_model(model);
    fold_text(profile.slug);
    fold_text(profile.display_name);
    fold(profile.left_half_keys.value_or(0xffff));
    fold(profile.keys.size());
    for (const KeyShape& k : profile.keys) {
      fold(k.kind);
      for (float f : {k.origin_x, k.origin_y, k.angle, k.x, k.y, k.width, k.height}) fold(std::bit_cast<uint32_t>(f));
      fold(k.row);
      fold(k.col);
    }
  }
  return digest;
}

// A session thread still reading the profiles while the program ends. Run as a program of its own
// (this one, started again with CORVANE_LATE_PROFILES set): the profiles are made after the late
// reader's hold, so exit has destroyed them before it reads, unless they are never destroyed. The
// verdict goes to standard output: "same" or "changed".
bool late_profile_reader() {
  static uint64_t before = 0;
  sim::exit_under_late_thread([] { before = profiles_digest(); },
                              [] { return std::string(profiles_digest() == before ? "same" : "changed"); });
}
[[maybe_unused]] const bool kLateReader = std::getenv("CORVANE_LATE_PROFILES") && late_profile_reader();

TEST(KeyboardProfiles, AReaderOutlivingMainStillSeesThem) {
  const auto run = sim::run_again("CORVANE_LATE_PROFILES=1");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "same") << "the profiles were destroyed under a session still reading them";
}

}  // namespace
}  // namespace cvn::transport
