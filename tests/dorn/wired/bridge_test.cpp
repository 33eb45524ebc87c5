// The bridge through the real libusb against the Emberlok bridge model: the request table, the
// retry rules under the bridge lock, cancellation, time-outs on the manual clock, pipe reads and
// writes.
#include "dorn/wired/bridge.h"

#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_rig.h"
#include "dorn/wired/pipe.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using dorn::wired::Bridge;
using dorn::wired::BridgeTarget;
using dorn::wired::ConfirmMode;
using dorn::wired::Half;
using dorn::wired::WiredError;
using wired_test::BridgeRig;
using Bytes = std::vector<uint8_t>;

// 32 bytes, 0xA0 through 0xBF: the length every CONFIRM row sends as wLength, one more than the 31
// that ShortHashSendsNothing rejects.
const Bytes kHash = [] {
  Bytes h(32);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0xA0 + i);
  return h;
}();

// Flattens a result to "ok" or its error text so table rows compare as plain strings; the template
// handles operations that return a value.
std::string outcome(const std::expected<void, WiredError>& r) { return r ? "ok" : r.error().text(); }
template <class T>
std::string outcome(const std::expected<T, WiredError>& r) {
  return r ? "ok" : r.error().text();
}

// Each operation puts exactly one request on the bus, with these setup fields.
TEST(Bridge, RequestTable) {
  struct Case {
    const char* name;
    std::function<std::string(Bridge&)> op;
    uint8_t type, request;
    uint16_t value, length;
  };
  // 0x41 and 0xC1 are the standard bmRequestType values for vendor requests to an interface,
  // host-to-device and device-to-host. CONFIRM packs half and mode into wValue: 0x0001 for a left
  // read, 0x0102 for a right commit.
  const Case cases[] = {
      {"BEGIN", [](Bridge& b) { return outcome(b.control_out(0x80, 3)); }, 0x41, 0x80, 3, 0},
      {"select left", [](Bridge& b) { return outcome(b.control_out(0x81, 1)); }, 0x41, 0x81, 1, 0},
      {"select right", [](Bridge& b) { return outcome(b.control_out(0x81, 2)); }, 0x41, 0x81, 2, 0},
      {"END", [](Bridge& b) { return outcome(b.control_out(0x82, 0)); }, 0x41, 0x82, 0, 0},
      {"STATUS", [](Bridge& b) { return outcome(b.read_status()); }, 0xC1, 0x83, 0, 16},
      {"RELEASE_MD", [](Bridge& b) { return outcome(b.control_out(0x84, 0)); }, 0x41, 0x84, 0, 0},
      {"RESET_TARGET self", [](Bridge& b) { return outcome(b.control_out(0x85, 0)); }, 0x41, 0x85, 0, 0},
      {"RESET_TARGET right", [](Bridge& b) { return outcome(b.control_out(0x85, 2)); }, 0x41, 0x85, 2, 0},
      {"CONFIRM read left", [](Bridge& b) { return outcome(b.confirm(Half::Left, ConfirmMode::Read, kHash)); }, 0x41,
       0x86, 0x0001, 32},
      {"CONFIRM commit right",
       [](Bridge& b) { return outcome(b.confirm(Half::Right, ConfirmMode::Commit, kHash)); }, 0x41, 0x86, 0x0102, 32},
      {"CONFIRM_RESULT", [](Bridge& b) { return outcome(b.read_confirm_result()); }, 0xC1, 0x87, 0, 36},
      {"version", [](Bridge& b) { return outcome(b.read_version()); }, 0xC1, 0x92, 0, 16},
  };
  BridgeRig rig;
  Bridge bridge = rig.open();
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(bridge), "ok");
    const auto requests = rig.model.requests();
    // seen is the count before this op, so exactly one new request must appear per row.
    ASSERT_EQ(requests.size(), seen + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.bmRequestType, c.type);
    EXPECT_EQ(r.bRequest, c.request);
    EXPECT_EQ(r.wValue, c.value);
    // Every request is addressed to interface 1.
    EXPECT_EQ(r.wIndex, 1);
    EXPECT_EQ(r.wLength, c.length);
    seen = requests.size();
  }
  // Index 8 is the ninth row, "CONFIRM read left", whose data stage must carry the hash.
  EXPECT_EQ(rig.model.requests()[8].data, kHash);
}

TEST(Bridge, RepliesComeBackDecoded) {
  BridgeRig rig;
  Bridge bridge = rig.open();
  const auto status = bridge.read_status();
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_EQ(status->i2c_khz, 400);
  EXPECT_EQ(dorn::wired::payload_limit(status->max_payload), 1024);
  ASSERT_TRUE(bridge.confirm(Half::Right, ConfirmMode::Commit, kHash));
  const auto confirm = bridge.read_confirm_result();
  ASSERT_TRUE(confirm) << confirm.error().debug();
  EXPECT_EQ(confirm->target, Half::Right);
  EXPECT_EQ(Bytes(confirm->hash.begin(), confirm->hash.end()), kHash);
  EXPECT_EQ(bridge.read_version()->text(), "1.4.0 (a1b2c3d-dirty)");
  // Byte 0 of the status reply is its version; changing it to 3 makes decoding fail.
  rig.model.set_status_byte(0, 3);
  EXPECT_EQ(bridge.read_status().error().text(), "unsupported bootloader status version 3 (expected 2)");
}

// Stalls are sent again up to 7 times and faults of IN requests up to 10, pausing 2, 4, 8, ... ms
// on the clock; OUT requests are never sent again after a fault.
TEST(Bridge, RetryRules) {
  struct Case {
    const char* name;
    uint8_t request;
    bool stall;
    int times;  // -1: always
    size_t sent;
    std::string result;
  };
  // Sent counts: a stall always gives 7 sends, an IN fault always gives 10, and an OUT fault gives
  // 1. Three stalls give 4 sends with the 4th succeeding, and nine faults succeed on the 10th, the
  // last allowed.
  const Case cases[] = {
      {"OUT stalls always", 0x80, true, -1, 7, "the bootloader refused vendor request 0x80: it stalled"},
      {"IN stalls always", 0x83, true, -1, 7, "the bootloader refused vendor request 0x83: it stalled"},
      {"IN faults always", 0x83, false, -1, 10, "vendor request 0x83 failed: hardware fault or protocol violation"},
      {"OUT faults once", 0x80, false, 1, 1, "vendor request 0x80 failed: hardware fault or protocol violation"},
      {"confirm stalls always", 0x86, true, -1, 7, "the bootloader refused vendor request 0x86: it stalled"},
      {"stalls three times", 0x83, true, 3, 4, "ok"},
      {"faults nine times", 0x92, false, 9, 10, "ok"},
  };
  auto& log = wired_test::LogCapture::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig;
    Bridge bridge = rig.open();
    if (c.stall) rig.model.stall(c.request, c.times);
    else rig.model.fault(c.request, c.times);
    // Drains lines logged while opening, so only this operation's retry lines are counted below.
    log.take();
    const auto start = rig.clock.now();
    std::string result;
    {
      if (c.request == 0x80) result = outcome(bridge.control_out(0x80, 3));
      if (c.request == 0x83) result = outcome(bridge.read_status());
      if (c.request == 0x86) result = outcome(bridge.confirm(Half::Left, ConfirmMode::Commit, kHash));
      if (c.request == 0x92) result = outcome(bridge.read_version());
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(rig.model.requests().size(), c.sent);
    // The pauses between attempts: 2, 4, 8, ... ms.
    std::vector<std::string> pauses;
    for (const auto& line : log.take())
      if (line.find("submitting it again in") != std::string::npos) pauses.push_back(line.substr(line.rfind(' ') + 1));
    // One pause falls between each pair of sends.
    ASSERT_EQ(pauses.size(), c.sent - 1);
    for (size_t i = 0; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], fmt::format("{}ms", 2 << i));
    // The pauses sum to 2^(n+1) - 2 ms; with 7 sends there are 6 pauses, 2+4+...+64 = 126 ms. This
    // is a lower bound because other waits may also move the clock.
    EXPECT_GE(rig.elapsed(start), std::chrono::milliseconds((2 << pauses.size()) - 2));
  }
}

TEST(Bridge, RetryLogLine) {
  auto& log = wired_test::LogCapture::get();
  BridgeRig rig;
  Bridge bridge = rig.open();
  rig.model.stall(0x80, 1);
  log.take();
  {
    ASSERT_TRUE(bridge.control_out(0x80, 3));
  }
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start and end are pinned; the middle of the line is left unchecked.
  EXPECT_TRUE(lines[0].starts_with("DEBUG dorn_wired::emberlok vendor request 0x80 stalled on attempt 1 of 7, "));
  EXPECT_TRUE(lines[0].ends_with(" after the first; submitting it again in 2ms"));
}

// Another thread's request waits while a retry loop sleeps: the loop keeps the bridge lock. The
// first back-off does not end before the status request waits for the lock, so a loop that let go
// of the lock there would let it onto the bus between the attempts.
TEST(Bridge, RetryLoopHoldsTheLock) {
  BridgeRig rig;
  Bridge bridge = rig.open();
  // The copy shares the bridge lock: wait_for_lock_waiters on bridge counts the thread using
  // other.
  Bridge other = bridge;
  rig.model.stall(0x80, -1);
  std::promise<void> backing_off;
  bool first_sleep = true;
  bool waited = false;
  // Runs on the retrying thread after its first back-off, while the loop is still inside its call.
  // It signals the main thread, then holds the retry until the status request is queued on the
  // lock.
  rig.clock.after_sleep = [&](base::SteadyTime) {
    if (!std::exchange(first_sleep, false)) return;
    backing_off.set_value();
    waited = bridge.wait_for_lock_waiters(1, 10s);
  };
  std::string first;
  std::thread retrying([&] { first = outcome(bridge.control_out(0x80, 3)); });
  backing_off.get_future().wait();
  std::string second;
  std::thread status([&] { second = outcome(other.read_status()); });
  retrying.join();
  status.join();
  EXPECT_TRUE(waited) << "the status request never waited for the lock";
  EXPECT_EQ(bridge.lock_waiters(), 0u);
  EXPECT_EQ(first, "the bootloader refused vendor request 0x80: it stalled");
  EXPECT_EQ(second, "ok");
  const auto requests = rig.model.requests();
  // Seven BEGIN attempts must all come before the single STATUS, which gets onto the bus only
  // after the retry loop gives up.
  ASSERT_EQ(requests.size(), 8u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(requests[i].bRequest, 0x80);
  EXPECT_EQ(requests[7].bRequest, 0x83);
}

// A request never answered ends after its 2 s on the clock as a cancelled transfer, not retried.
TEST(Bridge, ControlTimeOut) {
  BridgeRig rig;
  Bridge bridge = rig.open();
  rig.model.never_answer(0x83);
  std::expected<dorn::wired::Status, WiredError> status = std::unexpected(WiredError::NoBootloader{});
  {
    status = bridge.read_status();
  }
  ASSERT_FALSE(status);
  // request 131 is 0x83 in decimal; the time-out surfaces as a cancelled transfer.
  EXPECT_EQ(status.error().debug(), "Request { request: 131, reason: \"transfer was cancelled\" }");
  EXPECT_EQ(status.error().text(), "vendor request 0x83 failed: transfer was cancelled");
  // A single request shows the cancelled transfer was not retried.
  EXPECT_EQ(rig.model.requests().size(), 1u);
}

TEST(Bridge, CancelRefusesUntilFinishing) {
  BridgeRig rig;
  Bridge bridge = rig.open();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  bridge.attach_cancel(cancel);
  // The flag is set before any operation, so every one, including pipe writes and reads, must
  // refuse without touching the bus.
  cancel->store(true);
  const std::vector<std::function<std::string()>> ops = {
      [&] { return outcome(bridge.control_out(0x80, 3)); },
      [&] { return outcome(bridge.read_status()); },
      [&] { return outcome(bridge.confirm(Half::Left, ConfirmMode::Read, kHash)); },
      [&] { return outcome(bridge.read_confirm_result()); },
      [&] { return outcome(bridge.read_version()); },
      [&] { return outcome(bridge.write_message(dorn::wired::target_message(BridgeTarget::Left))); },
      [&] { return outcome(bridge.send_to_target(BridgeTarget::Left, Bytes{0x0A})); },
      [&] { return outcome(bridge.read_message(1s)); },
  };
  for (const auto& op : ops) EXPECT_EQ(op(), "the update was cancelled");
  EXPECT_TRUE(rig.model.requests().empty());
  EXPECT_TRUE(rig.model.messages().empty());

  // After set_finishing, control requests and pipe writes go through even though the cancel flag
  // is still set.
  bridge.set_finishing();
  EXPECT_EQ(ops[0](), "ok");
  EXPECT_EQ(ops[5](), "ok");
  EXPECT_EQ(rig.model.requests().size(), 1u);
  EXPECT_EQ(rig.model.messages().size(), 1u);
}

TEST(Bridge, ShortHashSendsNothing) {
  BridgeRig rig;
  Bridge bridge = rig.open();
  // A hash one byte short is rejected before any request is built.
  const auto r = bridge.confirm(Half::Left, ConfirmMode::Commit, Bytes(31, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "ShortHash { got: 31 }");
  EXPECT_TRUE(rig.model.requests().empty());
}

TEST(Bridge, PipeWrites) {
  BridgeRig rig;
  Bridge bridge = rig.open();
  ASSERT_TRUE(bridge.send_to_target(BridgeTarget::Left, Bytes{0x0A}));
  ASSERT_TRUE(bridge.send_to_target(BridgeTarget::Right, Bytes(1024, 'x')));
  const auto too_long = bridge.send_to_target(BridgeTarget::Right, Bytes(1025, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "a payload of 1025 bytes is past the 1024-byte limit");
  const auto messages = rig.model.messages();
  ASSERT_EQ(messages.size(), 2u);
  // A one-byte payload arrives after a four-byte header, so the 1024-byte payload becomes 1028
  // bytes.
  EXPECT_EQ(messages[0].bytes, (Bytes{0x01, 0x01, 0x01, 0x00, 0x0A}));
  EXPECT_EQ(messages[1].bytes.size(), 1028u);
}

// A read of a silent bridge polls in slices of 250 ms until its time-out.
TEST(Bridge, ReadPollsInSlices) {
  BridgeRig rig;
  Bridge bridge = rig.open();
  const auto start = rig.clock.now();
  std::expected<Bytes, WiredError> r;
  {
    r = bridge.read_message(1s);
  }
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->empty());
  // A 1 s read in 250 ms slices makes 4 empty reads and ends exactly at 1 s, with an empty result
  // rather than an error.
  EXPECT_EQ(rig.model.discarded_reads(), 4);
  EXPECT_EQ(rig.elapsed(start), 1s);

  rig.model.send_event(1, 6, 0);
  r = bridge.read_message(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{0x02, 0x01, 0x03, 0x00, 0x06, 0x00, 0x00}));
}

// A read without a real limit waits for its message rather than wrapping its deadline round.
TEST(Bridge, ReadWithoutALimit) {
  BridgeRig rig;
  Bridge bridge = rig.open();
  rig.model.send_data(1, Bytes{0x0A}, 1s);
  // now plus the largest millisecond count would overflow the deadline; the read must instead wait
  // the 1 s until send_data delivers.
  const auto r = bridge.read_message(std::chrono::milliseconds::max());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, (Bytes{0x01, 0x01, 0x01, 0x00, 0x0A}));
}

// A write the bridge never takes is given up after 30 s on the clock; the SMP layer sees the link
// closed.
TEST(Bridge, WriteStalls) {
  BridgeRig rig;
  Bridge bridge = rig.open();
  rig.model.refuse_writes(true);
  std::expected<void, WiredError> r;
  {
    r = bridge.write_message(dorn::wired::target_message(BridgeTarget::Right));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the bootloader stopped taking data for 30 seconds");
  // Such a write error reaches the SMP layer as a closed link.
  EXPECT_TRUE(dorn::wired::to_link_error(r.error()).is<dorn::smp::LinkError::Closed>());
}

TEST(Bridge, OpenRefusals) {
  {
    sim::Testbed tb;
    const auto b = Bridge::open();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "no Norvik bootloader is plugged in");
  }
  {
    sim::Testbed tb;
    sim::EmberlokBridge model;
    sim::UsbfsNode node{tb, sim::EmberlokBridge::spec(),
                        sim::EmberlokBridge::descriptors(sim::EmberlokBridge::spec(), false), model};
    const auto b = Bridge::open();
    ASSERT_FALSE(b);
    // The descriptors built with false give interface 1 no bulk pair; the text lists the endpoint
    // it did find.
    EXPECT_EQ(b.error().text(), "interface 1 has no bulk pair: [81]");
  }
  // Both EACCES and EPERM on claim must come back as a Usb error, not a permission error.
  for (const int refusal : {EACCES, EPERM}) {
    // Only the open tells a refused permission; a claim the system refuses is a USB failure.
    SCOPED_TRACE(refusal);
    sim::Testbed tb;
    sim::EmberlokBridge model;
    model.refuse_claim(refusal);
    sim::UsbfsNode node{tb, sim::EmberlokBridge::spec(), sim::EmberlokBridge::descriptors(sim::EmberlokBridge::spec()),
                        model};
    const auto b = Bridge::open();
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().is<WiredError::Usb>()) << b.error().debug();
  }
}

}  // namespace
