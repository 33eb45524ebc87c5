// What the probe answers for what is plugged in, on a test bed: the bridge model (opened, refused,
// unusable), keyboards running their firmware, nothing. Runs as an unprivileged user: root ignores
// the file mode that makes a bridge refuse to open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../wired/log_capture.h"
#include "dorn/update/probe.h"
#include "sim/emberlok_bridge.h"
#include "sim/testbed.h"
#include "sim/usbfs_node.h"

namespace dorn::update {
namespace {

constexpr std::string_view kTarget = " dorn_update::probe ";

// The probe's own records since the last call.
std::vector<std::string> probe_lines() {
  std::vector<std::string> out;
  for (auto& line : wired_test::LogCapture::get().take())
    if (line.find(kTarget) != std::string::npos) out.push_back(std::move(line));
  return out;
}

// What one case plugs in, kept plugged while the probe runs.
struct Plugged {
  std::unique_ptr<sim::EmberlokBridge> model;
  std::unique_ptr<sim::UsbfsNode> node;
};
using Plug = std::function<void(sim::Testbed&, Plugged&)>;

Plug bridge(bool bulk_pair, bool readable) {
  return [=](sim::Testbed& tb, Plugged& p) {
    p.model = std::make_unique<sim::EmberlokBridge>();
    const auto spec = sim::EmberlokBridge::spec();
    p.node = std::make_unique<sim::UsbfsNode>(tb, spec, sim::EmberlokBridge::descriptors(spec, bulk_pair), *p.model);
    if (!readable) {
      const char* dir = std::getenv("UMOCKDEV_DIR");
      const std::string file = std::string(dir ? dir : "") + p.node->devnode();
      ASSERT_EQ(::chmod(file.c_str(), 0), 0) << file;
    }
  };
}

// A keyboard running its firmware (its product id names the model).
Plug running(uint16_t pid) {
  return [=](sim::Testbed& tb, Plugged&) {
    sim::UsbSpec spec;
    spec.vid = 0x2E8B;
    spec.pid = pid;
    spec.serial = "kb";
    spec.devnum = 3;
    spec.ports = {2};
    tb.add_usb_device(spec);
  };
}

TEST(ProbeCableSide, AnswersForWhatIsPluggedIn) {
  ASSERT_NE(::geteuid(), 0u) << "file modes mean nothing to root: run this test as another user";
  wired_test::LogCapture::get().take();
  const uint16_t kWirelessPellion = 0x1978, kSkelmirQv = 0x1307;
  const std::string no_bulk_pair = "WARN dorn_update::probe a bootloader is present but could not be opened: "
                                   "interface 1 has no bulk pair: [81]";
  struct Case {
    const char* name;
    std::vector<Plug> plugs;
    bool unreachable;
    std::vector<std::string> lines;  // a trailing "…" line: a prefix
  };
  const Case cases[] = {
      {"nothing", {}, true, {}},
      {"a Wireless Pellion running its firmware", {running(kWirelessPellion)}, false, {}},
      {"another model running its firmware", {running(kSkelmirQv)}, true, {}},
      {"the bridge opens", {bridge(true, true)}, false, {}},
      {"a bridge the user may not open", {bridge(true, false)}, false,
       {"DEBUG dorn_update::probe a bootloader is present but refused to open: no permission to open the Norvik "
        "bootloader: …"}},
      {"a bridge that cannot be used, nothing else", {bridge(false, true)}, true, {no_bulk_pair}},
      {"a bridge that cannot be used and the keyboard running", {bridge(false, true), running(kWirelessPellion)},
       false, {no_bulk_pair}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Testbed tb;
    std::vector<Plugged> plugged(c.plugs.size());
    for (size_t i = 0; i < c.plugs.size(); ++i) c.plugs[i](tb, plugged[i]);
    EXPECT_EQ(probe_cable_side(), c.unreachable);
    auto lines = probe_lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view want = c.lines[i];
      if (want.ends_with("…")) {
        want.remove_suffix(std::string_view("…").size());
        EXPECT_TRUE(lines[i].starts_with(want)) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want);
      }
    }
  }
}

core::TransportError enumeration() {
  return core::TransportError{core::TransportError::Usb{core::UsbError{"failed to list USB devices", 5}}};
}

TEST(ProbeCableSide, EveryErrorEndsInAnAnswer) {
  wired_test::LogCapture::get().take();
  using Devices = std::vector<core::UsbDeviceInfo>;
  int listings = 0;
  // `devices` none: the enumeration fails.
  auto calls = [&](wired::WiredError opened, std::optional<Devices> devices) {
    return ProbeCalls{[opened] { return std::expected<wired::Bridge, wired::WiredError>(std::unexpect, opened); },
                      [devices, &listings]() -> std::expected<Devices, core::TransportError> {
                        ++listings;
                        if (!devices) return std::unexpected(enumeration());
                        return *devices;
                      }};
  };

  // No bridge, and what is plugged in cannot be looked at: nothing reachable, with the record.
  EXPECT_TRUE(probe_cable_side(calls(wired::WiredError::NoBootloader{}, std::nullopt)));
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(probe_lines(), std::vector<std::string>{"DEBUG dorn_update::probe could not look at what is plugged in: " +
                                                    enumeration().text()});
  // A refused bridge answers without looking further.
  EXPECT_FALSE(probe_cable_side(calls(wired::WiredError::AccessDenied{"denied"}, std::nullopt)));
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(probe_lines(), std::vector<std::string>{"DEBUG dorn_update::probe a bootloader is present but refused "
                                                    "to open: no permission to open the Norvik bootloader: denied"});
  // A Wireless Pellion in its bootloader is not the keyboard running; one running is.
  const core::UsbDeviceInfo loader{std::nullopt, 0x2E8B, 0x0792, 4, 3};
  const core::UsbDeviceInfo app{"kb", 0x2E8B, 0x1978, 4, 255};
  EXPECT_TRUE(probe_cable_side(calls(wired::WiredError::NoBootloader{}, Devices{loader})));
  EXPECT_FALSE(probe_cable_side(calls(wired::WiredError::NoBootloader{}, Devices{loader, app})));
  EXPECT_TRUE(probe_lines().empty());
}

}  // namespace
}  // namespace dorn::update

namespace dorn::update {
namespace {

TEST(ParseVersion, ReadsThreeDecimalParts) {
  struct Case {
    const char* text;
    std::optional<Version> expected;
  };
  const Case cases[] = {
      {"2.1.0", Version{2, 1, 0}},
      {"2.1.0-rc.1", Version{2, 1, 0}},
      {"2.1.0+abc", Version{2, 1, 0}},
      {"10.20.30.40", Version{10, 20, 30}},
      {"1.2.3.", Version{1, 2, 3}},
      {"007.08.4294967295", Version{7, 8, 4294967295u}},
      {"2.1", std::nullopt},
      {"2.1.", std::nullopt},
      {"2.x.0", std::nullopt},
      {".1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.4294967296", std::nullopt},
      {"1.2.-3", std::nullopt},  // the cut leaves "1.2."
      {"+1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.expected);
  }
  EXPECT_LT(*parse_version("1.9.9"), *parse_version("2.0.0"));
  EXPECT_LT(*parse_version("2.0.9"), *parse_version("2.1.0"));
}

TEST(HalfResultText, OneSentencePerCode) {
  using core::Half;
  struct Case {
    uint8_t raw;
    Half half;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {0, Half::Left, std::nullopt},
      {0, Half::Right, std::nullopt},
      {1, Half::Left, "The left half did not answer the bootloader within 2 s."},
      {2, Half::Right, "The right half could not be reached."},
      {3, Half::Left, "The left half sent an unreadable answer."},
      {4, Half::Right, "The bootloader returned an unknown code for the right half (4)."},
      {200, Half::Left, "The bootloader returned an unknown code for the left half (200)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(half_result_text(wired::ConfirmCode{c.raw}, c.half), c.expected);
  }
}

}  // namespace
}  // namespace dorn::update
