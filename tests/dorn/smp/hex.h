#pragma once
// Bytes written as hexadecimal text in the tests, spaces allowed between them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorn::smp::testing {

inline std::vector<uint8_t> hex(std::string_view text) {
  std::string digits(text);
  std::erase(digits, ' ');
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace dorn::smp::testing
