#pragma once
// What the image commands' two source files share.
#include <cstdint>
#include <string_view>

namespace dorn::smp::img_common {

inline constexpr std::string_view kClientLog = "dorn_smp::client";
inline constexpr uint8_t kGroupImage = 1;

}  // namespace dorn::smp::img_common
