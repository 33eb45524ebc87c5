#pragma once
// How the interface sees a prepared firmware: its format, where it came from, the images it
// carries and their sizes. Written as compact JSON in field order; a source is an object with the
// variant's name as its only key ({"File":{"name":"a.bin"}}).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "dorn/core/firmware/image.h"

namespace dorn::core {

enum class FirmwareFormat : uint8_t { DfuBinary = 0, EmberlokDual = 1, IntelHex = 2, Bundle = 3 };

struct FirmwareSource {
  struct File {
    std::string name;
    bool operator==(const File&) const = default;
  };
  struct Vexa {
    std::string layout_id;
    std::string revision_id;
    bool operator==(const Vexa&) const = default;
  };
  struct Radio {
    std::string version;
    bool operator==(const Radio&) const = default;
  };
  std::variant<File, Vexa, Radio> value;
  bool operator==(const FirmwareSource&) const = default;
};

struct FirmwareTarget {
  std::string name;
  uint64_t bytes = 0;
  bool operator==(const FirmwareTarget&) const = default;
};

struct FirmwareDescriptor {
  FirmwareFormat format = FirmwareFormat::DfuBinary;
  FirmwareSource source;
  std::vector<FirmwareTarget> targets;
  uint64_t bytes = 0;
  std::optional<std::string> version;
  bool operator==(const FirmwareDescriptor&) const = default;
};

// The descriptor of a parsed image: one target per DFU image, named by its product id; none for
// Intel HEX; `bytes` the sum of the images' sizes; no version.
[[nodiscard]] FirmwareDescriptor firmware_info(const FirmwareImage& image, FirmwareSource source);

}  // namespace dorn::core

template <>
struct base::json::DescribeEnum<dorn::core::FirmwareFormat> {
  using F = dorn::core::FirmwareFormat;
  static constexpr std::string_view name = "FirmwareFormat";
  static constexpr std::array variants{
      std::pair{F::DfuBinary, std::string_view("DfuBinary")},
      std::pair{F::EmberlokDual, std::string_view("EmberlokDual")},
      std::pair{F::IntelHex, std::string_view("IntelHex")},
      std::pair{F::Bundle, std::string_view("Bundle")},
  };
};

// Written and read as {"File":{"name":…}}, {"Vexa":{"layout_id":…,"revision_id":…}} or
// {"Radio":{"version":…}}.
template <>
struct base::json::Codec<dorn::core::FirmwareSource> {
  [[nodiscard]] static std::expected<dorn::core::FirmwareSource, Error> read(const Value& v, const Context& ctx);
  static Json write(const dorn::core::FirmwareSource& s);
};

template <>
struct base::json::Describe<dorn::core::FirmwareTarget> {
  using T = dorn::core::FirmwareTarget;
  static constexpr std::string_view name = "FirmwareTarget";
  static constexpr auto fields = std::tuple{field("name", &T::name, kRequired), field("bytes", &T::bytes, kRequired)};
};

template <>
struct base::json::Describe<dorn::core::FirmwareDescriptor> {
  using T = dorn::core::FirmwareDescriptor;
  static constexpr std::string_view name = "FirmwareDescriptor";
  static constexpr auto fields =
      std::tuple{field("format", &T::format, kRequired), field("source", &T::source, kRequired),
                      field("targets", &T::targets, kRequired), field("bytes", &T::bytes, kRequired),
                      field("version", &T::version)};
};
