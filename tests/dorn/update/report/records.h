/*
 * Runs the make_records.py script named by MAKE_RECORDS once per suite into a temporary directory
 * named with the process id, hands each test one record's raw bytes by name, and removes the
 * directory when the suite ends.
 */
#pragma once
// The health records make_records.py writes, by name, for the record tests.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace report_test {

using Bytes = std::vector<uint8_t>;

class Records : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("corvane-health-records-{}", ::getpid());
    const std::string command = fmt::format("/usr/bin/python3 {} {}", MAKE_RECORDS, dir_.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static Bytes record(const std::string& name) {
    std::ifstream in(dir_ / (name + ".bin"), std::ios::binary);
    // A missing record fails the test but still returns, as empty bytes.
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  static inline std::filesystem::path dir_;
};

}  // namespace report_test
