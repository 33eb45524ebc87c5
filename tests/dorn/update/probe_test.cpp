// What the probe answers for what is plugged in, on a test bed: the bridge model (opened, refused,
// unusable), keyboards running their firmware, nothing. Runs as an unprivileged user: root ignores
// the file mode that makes a bridge refuse to open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../wired/log_capture.h"
#include "dorn/update/probe.h"
#include "sim/emberlok_bridge.h"
#include "sim/gatt_keyboard.h"
#include "sim/keyboard_link.h"
#include "sim/testbed.h"
#include "sim/usbfs_node.h"
#include "sim/virtual_clock.h"

namespace dorn::update {
namespace {

// The surrounding spaces match the target field of a record such as "DEBUG dorn_update::probe …"
// and not some other text that contains the name.
constexpr std::string_view kTarget = " dorn_update::probe ";

// The probe's own records since the last call.
std::vector<std::string> probe_lines() {
  std::vector<std::string> out;
  // take() drains the capture, so each call returns only the records made since the previous call;
  // the tests call it once before a case to drop older lines.
  for (auto& line : wired_test::LogCapture::get().take())
    if (line.find(kTarget) != std::string::npos) out.push_back(std::move(line));
  return out;
}

// What one case plugs in, kept plugged while the probe runs.
struct Plugged {
  // node is declared after model, so it is destroyed first and never outlives the model it
  // forwards requests to.
  std::unique_ptr<sim::EmberlokBridge> model;
  std::unique_ptr<sim::UsbfsNode> node;
};
using Plug = std::function<void(sim::Testbed&, Plugged&)>;

// bulk_pair false builds descriptors without the bulk pair the probe needs, which gives the "no
// bulk pair" warning; readable false sets the device file's mode to 0, so an unprivileged open is
// refused.
Plug bridge(bool bulk_pair, bool readable) {
  return [=](sim::Testbed& tb, Plugged& p) {
    p.model = std::make_unique<sim::EmberlokBridge>();
    const auto spec = sim::EmberlokBridge::spec();
    p.node = std::make_unique<sim::UsbfsNode>(tb, spec, sim::EmberlokBridge::descriptors(spec, bulk_pair), *p.model);
    if (!readable) {
      // When UMOCKDEV_DIR is set, the device node's file lies under that directory, so the path is
      // joined onto it.
      const char* dir = std::getenv("UMOCKDEV_DIR");
      const std::string file = std::string(dir ? dir : "") + p.node->devnode();
      ASSERT_EQ(::chmod(file.c_str(), 0), 0) << file;
    }
  };
}

// A keyboard running its firmware (its product id names the model).
Plug running(uint16_t pid) {
  // Only a listed USB device with the given product id; nothing answers behind it, since the probe
  // only looks at the listing.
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
  // The refused-bridge case needs an open that the file mode blocks, which does not happen for
  // root.
  ASSERT_NE(::geteuid(), 0u) << "file modes mean nothing to root: run this test as another user";
  // Drops records left by earlier tests so the first case sees only its own.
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
  // unreachable is the probe's answer: true when nothing the update can use was found. A bridge
  // that opens or refuses counts as present, a running Wireless Pellion counts, another model does
  // not, and an unusable bridge counts only when the keyboard is also running.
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
  // Each case gets a fresh testbed, so devices plugged by an earlier case are gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Testbed tb;
    // The vector is sized before any plug runs and never grows, so the references the plugs fill
    // stay valid.
    std::vector<Plugged> plugged(c.plugs.size());
    for (size_t i = 0; i < c.plugs.size(); ++i) c.plugs[i](tb, plugged[i]);
    EXPECT_EQ(probe_cable_side(), c.unreachable);
    auto lines = probe_lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view want = c.lines[i];
      // The text after the ellipsis comes from the system's open error, so only the part before it
      // is compared.
      if (want.ends_with("…")) {
        want.remove_suffix(std::string_view("…").size());
        EXPECT_TRUE(lines[i].starts_with(want)) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want);
      }
    }
  }
}

// One fixed enumeration failure, so the expected record can be built from the same text.
core::TransportError enumeration() {
  return core::TransportError{core::TransportError::Usb{core::UsbError{"failed to list USB devices", 5}}};
}

// ProbeCalls lets the test supply both the bridge opener and the device listing; listings counts
// how often the probe asked for the listing.
TEST(ProbeCableSide, EveryErrorEndsInAnAnswer) {
  wired_test::LogCapture::get().take();
  using Devices = std::vector<core::UsbDeviceInfo>;
  int listings = 0;
  // `devices` none: the enumeration fails.
  auto calls = [&](wired::WiredError opened, std::optional<Devices> devices) {
    // The opener always fails with the given error, so the outcome depends on that error and the
    // listing alone.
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

// The cases fix which texts give a version: three decimal parts up to 4294967295 with leading
// zeros allowed, followed by nothing or by some trailing text such as a pre-release, build or
// fourth part, while a leading sign or space, a trailing space, missing or empty parts, and a part
// over the 32-bit range give none.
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
  // Cut at every length: a version once the third part has begun, nothing before.
  const std::string_view full = "10.20.30-rc.1";
  // With full = "10.20.30-rc.1", a cut of 6 ("10.20.") gives none, a cut of 7 ("10.20.3") gives
  // 10.20.3, and every cut from 8 on gives 10.20.30, since the "-rc.1" suffix does not change the
  // parts.
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    const auto expected = n < 7 ? std::nullopt : std::optional(Version{10, 20, n == 7 ? 3u : 30u});
    EXPECT_EQ(parse_version(full.substr(0, n)), expected);
  }
  // Versions order by major, then minor, then patch.
  EXPECT_LT(*parse_version("1.9.9"), *parse_version("2.0.0"));
  EXPECT_LT(*parse_version("2.0.9"), *parse_version("2.1.0"));
}

// Code 0 gives no sentence, codes 1 to 3 give fixed sentences naming the half, and any other code
// is reported as unknown with its number.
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

namespace dorn::update {
namespace {

namespace hp = hid_proto;
using namespace std::chrono_literals;
using sim::Bytes;

// What a probe gave, in a few words: "none", or the parts present ("telemetry charge extra
// radio:info slots:0,1").
std::string summary(const std::optional<ProbeReport>& r) {
  // "telemetry" is always present in a report, so it starts every summary that is not "none".
  if (!r) return "none";
  std::string out = "telemetry";
  if (r->charge) out += " charge";
  if (r->extra) out += " extra";
  if (std::holds_alternative<RadioNoAnswer>(r->radio)) out += " radio:silent";
  if (std::holds_alternative<hp::RadioInfo>(r->radio)) out += " radio:info";
  if (!r->host_slots.empty()) {
    out += " slots:";
    for (size_t i = 0; i < r->host_slots.size(); ++i) out += (i ? "," : "") + std::to_string(r->host_slots[i].slot);
  }
  return out;
}

// The requests written, "13 14 19:0": the type, and a request 19's slot.
std::string requests(const std::vector<Bytes>& written) {
  std::string out;
  for (const auto& w : written) {
    // Skipping these keeps the string to the probe's own requests, whatever the layout decoder
    // sent.
    if (w[0] == 0xFE || w[0] == 1) continue;  // the decoder's answers to an announced layout
    if (!out.empty()) out += ' ';
    out += std::to_string(w[0]);
    // A host slot request carries the slot in its second byte, so "19:2" is the request for slot
    // 2.
    if (w[0] == 19) out += ":" + std::to_string(w[1]);
  }
  return out;
}

// Pads to 32 bytes, the length of every message built in these tests.
Bytes message(std::initializer_list<uint8_t> head) {
  Bytes b(head);
  b.resize(32, 0);
  return b;
}

// A host slot answer as a keyboard would send it.
Bytes host_slot(uint8_t slot, uint8_t count) { return message({19, slot, count, 0x01, 1, 1, 2, 3, 4, 5, 6}); }

// The probe asks 13 (telemetry), then 14 (charge), then, as the questions allow, 15 (extra), 18
// (radio info) and 19 per host slot. No telemetry ends the probe with no report. Radio info is
// asked only at protocol 6; an unknown protocol is listened for before 15 and 18. Slots are asked
// up to the count the first answer gives, at most five, and slot 0 is asked even when the count is
// 0.
TEST(ProbeRadioInfo, AsksInTurnAndStopsWhereTheKeyboardFallsSilent) {
  const ProbeQuestions none{}, all{true, true, true};
  using Setup = std::function<void(sim::Keyboard&, sim::KeyboardLink&)>;
  // The setups make the keyboard leave a request unanswered, send an extra report before or after
  // an answer, report a host slot count, or make the link fail on a request.
  auto unanswered = [](uint8_t type) -> Setup { return [=](sim::Keyboard& kb, auto&) { kb.set_unanswered(type); }; };
  auto before = [](uint8_t type, Bytes report) -> Setup {
    return [=](sim::Keyboard& kb, auto&) { kb.set_before_answer(type, report); };
  };
  auto after = [](uint8_t type, std::vector<Bytes> reports) -> Setup {
    return [=](sim::Keyboard& kb, auto&) { kb.set_after_answer(type, reports); };
  };
  auto slots = [](uint8_t count) -> Setup { return [=](sim::Keyboard& kb, auto&) { kb.set_host_slot_count(count); }; };
  auto fails_on = [](uint8_t type) -> Setup { return [=](auto&, sim::KeyboardLink& link) { link.fail_on(type); }; };
  const std::string no_radio = "DEBUG dorn_update::probe the board did not answer the radio info request";
  struct Case {
    const char* name;
    Setup setup;
    std::optional<uint8_t> known;
    ProbeQuestions ask;
    std::string report;
    std::string requests;
    size_t time_outs;
    std::vector<std::string> lines;
    // time_outs counts the waits that ended without their answer; passed_on counts the unrelated
    // messages the probe handed to the sink.
    size_t passed_on = 0;  // messages handed to the sink
  };
  const Case cases[] = {
      {"no telemetry: nothing else is asked", unanswered(13), 6, all, "none", "13", 1, {}},
      {"no charge telemetry", unanswered(14), std::nullopt, none, "telemetry", "13 14", 1, {}},
      {"nothing optional asked", {}, std::nullopt, none, "telemetry charge", "13 14", 0, {}},
      {"everything asked at a known protocol", {}, 6, all, "telemetry charge extra radio:info slots:0,1,2",
       "13 14 15 18 19:0 19:1 19:2", 0, {}},
      {"the version heard during the telemetry wait is not listened for again", before(13, message({0xFD, 6})),
       std::nullopt, all, "telemetry charge extra radio:info slots:0,1,2", "13 14 15 18 19:0 19:1 19:2", 0, {}, 1},
      {"the version never heard: listened for before each of the two", {}, std::nullopt, all, "telemetry charge extra",
       "13 14 15", 2,
       {"DEBUG dorn_update::probe no radio info at protocol None"}},
      {"two versions announced during the listen: the last one counts, the listen runs to its end",
       after(15, {message({0xFE, 5}), message({0xFD, 6})}), std::nullopt, all,
       "telemetry charge extra radio:info slots:0,1,2", "13 14 15 18 19:0 19:1 19:2", 1, {}, 2},
      {"protocol 5", before(13, message({0xFE, 5})), std::nullopt, all, "telemetry charge extra", "13 14 15", 0,
       {"DEBUG dorn_update::probe no radio info at protocol Some(5)"}, 1},
      {"a version told by the caller", {}, 5, {false, true, false}, "telemetry charge", "13 14", 0,
       {"DEBUG dorn_update::probe no radio info at protocol Some(5)"}},
      {"two host slots", slots(2), 6, {false, false, true}, "telemetry charge slots:0,1", "13 14 19:0 19:1", 0, {}},
      {"nine host slots: five asked", slots(9), 6, {false, false, true}, "telemetry charge slots:0,1,2,3,4",
       "13 14 19:0 19:1 19:2 19:3 19:4", 0, {}},
      {"no host slot", slots(0), 6, {false, false, true}, "telemetry charge", "13 14 19:0", 0, {}},
      {"another slot's answer while slot 0 is awaited", before(19, host_slot(1, 3)), 6, {false, false, true},
       "telemetry charge slots:0,1,2", "13 14 19:0 19:1 19:2", 0, {}, 1},
      {"no two-block report", unanswered(15), 6, {true, false, false}, "telemetry charge", "13 14 15", 1, {}},
      {"no radio information", unanswered(18), 6, all, "telemetry charge extra radio:silent slots:0,1,2",
       "13 14 15 18 19:0 19:1 19:2", 1, {no_radio}},
      {"no host slots", unanswered(19), 6, {false, false, true}, "telemetry charge", "13 14 19:0", 1,
       {"DEBUG dorn_update::probe the board did not answer host slot 0"}},
      {"the link fails at the telemetry request", fails_on(13), 6, all, "none", "13", 0, {}, 1},
      {"the link fails at the charge request: the rest is asked and ends at once", fails_on(14), 6, all,
       "telemetry radio:silent", "13 14 15 18 19:0", 0,
       {no_radio, "DEBUG dorn_update::probe the board did not answer host slot 0"}, 1},
  };
  // A fresh keyboard, link and virtual clock per case, with earlier records drained, so counts and
  // lines belong to this case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wired_test::LogCapture::get().take();
    sim::Keyboard kb(sim::wireless_pellion());
    sim::KeyboardLink link(kb);
    if (c.setup) c.setup(kb, link);
    sim::VirtualClock clock;
    size_t passed_on = 0;
    // known is the protocol version the caller already has; std::nullopt makes the probe listen
    // for the keyboard's announcement.
    const auto report = probe_radio_info(link, c.known, c.ask, [&](hp::HidMessage) { ++passed_on; }, clock);
    EXPECT_EQ(summary(report), c.report);
    EXPECT_EQ(requests(link.sent()), c.requests);
    EXPECT_EQ(link.time_outs(), c.time_outs);
    EXPECT_EQ(probe_lines(), c.lines);
    EXPECT_EQ(passed_on, c.passed_on);
  }
}

// A half that has not reported keeps only its reading's source; its level, charging and usb fields
// are empty, which reports_nothing treats as nothing reported.
TEST(ProbeRadioInfo, AHalfThatHasNotReported) {
  sim::Keyboard kb(sim::wireless_pellion());
  sim::HalfBattery quiet;
  quiet.reporting = false;
  kb.set_right(quiet);
  sim::KeyboardLink link(kb);
  sim::VirtualClock clock;
  const auto report = probe_radio_info(link, std::nullopt, {}, {}, clock);
  ASSERT_TRUE(report);
  const auto left = battery_reading(report->telemetry, core::Half::Left);
  const auto right = battery_reading(report->telemetry, core::Half::Right);
  EXPECT_EQ(left.debug(), "BatteryReading { level: Some(80), charging: Some(false), usb: Some(false), source: Some(Nrf) }");
  EXPECT_EQ(right.debug(), "BatteryReading { level: None, charging: None, usb: None, source: Some(Nrf) }");
  EXPECT_FALSE(reports_nothing(left));
  EXPECT_TRUE(reports_nothing(right));
}

// Through the HID worker over a Bluetooth link: the keyboard announces its layout and, asked by the
// worker's answer, its protocol version, which the probe notes on the way. Every wait ends with its
// answer, so the clock never moves; if one waited for time, the test moves it on and fails.
TEST(ProbeRadioInfo, ReadsTheKeyboardThroughItsWorker) {
  sim::GattKeyboard kb(sim::wireless_pellion());
  // The worker owns the Bluetooth link and forwards reports, so the probe reads the keyboard as
  // the update would.
  auto hid = core::spawn_hid_worker(kb.link());
  ASSERT_TRUE(hid) << hid.error().text();
  base::ManualClock clock;
  std::vector<hp::HidMessage> passed_on;
  // The probe runs on another thread so this one can notice a wait that depends on time.
  auto probe = std::async(std::launch::async, [&] {
    return probe_radio_info(*hid, std::nullopt, {true, true, true},
                            [&](hp::HidMessage m) { passed_on.push_back(std::move(m)); }, clock);
  });
  // If the probe is still running after 10 s of real time, the test fails and moves the manual
  // clock on in 1 s steps so the probe's waits end and the test does not hang.
  if (probe.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the probe waited for time although every answer came";
    while (probe.wait_for(10ms) != std::future_status::ready) clock.advance(1s);
  }
  const auto report = probe.get();
  ASSERT_TRUE(report);
  // The keyboard's own record of received requests shows the same order as the link-level cases.
  EXPECT_EQ(requests(kb.keyboard().received()), "13 14 15 18 19:0 19:1 19:2");
  EXPECT_EQ(report->telemetry.left_level, 80);
  EXPECT_EQ(report->telemetry.right_level, 75);
  EXPECT_EQ(report->telemetry.right_charging, true);
  ASSERT_TRUE(report->charge);
  EXPECT_EQ(report->charge->left.voltage_mv, 3900);
  EXPECT_EQ(report->charge->right.current_ma, 254);
  ASSERT_TRUE(report->extra && report->extra->first);
  EXPECT_EQ(report->extra->first->word_a, 1200);
  EXPECT_EQ(report->extra->first->flag_c, false);
  EXPECT_FALSE(report->extra->second);
  const auto* radio = std::get_if<hp::RadioInfo>(&report->radio);
  ASSERT_TRUE(radio && radio->left && radio->right);
  EXPECT_EQ(radio->left->build, 12345u);
  EXPECT_TRUE(radio->left->confirmed);
  ASSERT_EQ(report->host_slots.size(), 3u);
  EXPECT_EQ(report->host_slots[0].address, "15:14:13:12:11:10");
  EXPECT_TRUE(report->host_slots[0].state_bit1);
  EXPECT_EQ(report->host_slots[1].address, "25:24:23:22:21:20");
  EXPECT_FALSE(report->host_slots[1].state_bit1);
  EXPECT_EQ(report->host_slots[2].address, std::nullopt);
  // The layout and the version went to the sink, nothing else.
  ASSERT_EQ(passed_on.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<hp::Layout>(passed_on[0]));
  EXPECT_EQ(std::get<hp::ProtocolVersion>(passed_on[1]).version, 6);
  // The worker is stopped and must finish within 5 s, so no thread outlives the test.
  hid->stop();
  EXPECT_TRUE(hid->end()->wait(5s));
}

}  // namespace
}  // namespace dorn::update
