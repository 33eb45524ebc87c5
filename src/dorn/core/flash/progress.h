#pragma once
// The progress of one bootloader transfer, reported through a callback after each phase change and
// each written block.
#include <cstdint>
#include <functional>

#include "base/json.h"

namespace dorn::core {

enum class FlashPhase : uint8_t { Starting = 0, Erasing = 1, Writing = 2, Resetting = 3, Complete = 4 };

struct FlashProgress {
  FlashPhase phase = FlashPhase::Starting;
  uint64_t bytes = 0;  // done so far
  uint64_t total = 0;  // to do in this phase; 0 when the phase has no byte count
  bool operator==(const FlashProgress&) const = default;
};

// Called on the flashing thread; must not block.
using FlashProgressFn = std::function<void(const FlashProgress&)>;

}  // namespace dorn::core

template <>
struct base::json::DescribeEnum<dorn::core::FlashPhase> {
  using P = dorn::core::FlashPhase;
  static constexpr std::string_view name = "FlashPhase";
  static constexpr std::array variants{
      std::pair{P::Starting, std::string_view("Starting")}, std::pair{P::Erasing, std::string_view("Erasing")},
      std::pair{P::Writing, std::string_view("Writing")},   std::pair{P::Resetting, std::string_view("Resetting")},
      std::pair{P::Complete, std::string_view("Complete")},
  };
};

template <>
struct base::json::Describe<dorn::core::FlashProgress> {
  using T = dorn::core::FlashProgress;
  static constexpr std::string_view name = "FlashProgress";
  static constexpr auto fields = std::tuple{field("phase", &T::phase, kRequired), field("bytes", &T::bytes, kRequired),
                                                 field("total", &T::total, kRequired)};
};
