// Each model's key list as the page keeps it: the matrix row and column of every key index, read
// from the shared file and checked against the lists the sessions use.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/transport/session_events.h"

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

}  // namespace
}  // namespace cvn::transport
