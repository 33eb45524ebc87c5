/*
 * Tests the HID worker against simulated keyboards. open_hid picks a keyboard by vendor and
 * product id, and optionally by USB location. The worker itself answers the keyboard's layout
 * request, with a type-1 report and then 0xFE, before passing the Layout and ProtocolVersion
 * messages on. After that it writes commands as 32-byte reports and ends with LinkClosed when the
 * link goes. Messages are pulled with recv_until, and every test that opens a worker holds an
 * Ended guard, so the worker's thread is stopped and waited for before the test bed goes away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "base/activity_log.h"
#include "base/log.h"
#include "dorn/core/hid_worker.h"
#include "sim/gatt_keyboard.h"
#include "sim/hidraw_keyboard.h"
#include "sim/log_capture.h"
#include "sim/testbed.h"

namespace dorn::core {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;
namespace hp = hid_proto;

// Builds a spec with only the device number and port path set; ports {3, 1} put the device at
// location "1-3.1", as the cases below expect.
sim::UsbSpec at(uint8_t devnum, std::vector<uint8_t> ports) {
  sim::UsbSpec s;
  s.devnum = devnum;
  s.ports = std::move(ports);
  return s;
}

// Ends a worker and waits for its thread, so nothing touches the test bed after the test.
struct Ended {
  HidWorker& worker;
  // Members initialize in declaration order, so worker is bound before end is taken from it;
  // swapping the two fields would read an unbound reference.
  std::shared_ptr<const HidWorkerEnd> end = worker.end();
  // stop comes before the wait, so a worker still blocked on its keyboard is released; a wait
  // longer than five seconds fails the test rather than hanging it.
  ~Ended() {
    worker.stop();
    EXPECT_TRUE(end->wait(5s));
  }
};

// Gives nullopt both when nothing arrives within five seconds and when the channel has ended.
std::optional<HidMessage> next(HidWorker& w) { return w.recv_until(std::chrono::steady_clock::now() + 5s); }

template <class T>
bool next_is(HidWorker& w) {
  // The message is consumed even when its type does not match, so a failed check still moves the
  // test past it.
  auto m = next(w);
  return m && std::holds_alternative<T>(*m);
}

// Pads to the 32-byte report the keyboard receives, e.g. {4, 1, 3} becomes those three bytes and
// 29 zeros.
Bytes msg(std::initializer_list<uint8_t> head) {
  Bytes b(head);
  b.resize(32, 0);
  return b;
}

TEST(HidWorker, LayoutIsAnsweredBeforeItIsPassedOn) {
  sim::Testbed tb;
  sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {2}));
  auto w = open_hid(0x2E8B, 0x1977);
  ASSERT_TRUE(w) << w.error().text();
  Ended ended{*w};
  // Layout is taken first, so by then both answers must already have been written.
  auto first = next(*w);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<hp::Layout>(*first), (hp::Layout{"pel", "rev-d"}));
  // The two answers were written before the message reached us, in order.
  const auto sent = kb.keyboard().received();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], msg({1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sent[1], msg({0xFE}));
  // The protocol version comes only after the Layout message.
  auto version = next(*w);
  ASSERT_TRUE(version);
  EXPECT_EQ(std::get<hp::ProtocolVersion>(*version).version, 5);
}

TEST(HidWorker, OpensTheVendorInterface) {
  struct Case {
    std::string name;
    sim::HidrawOptions options;
    bool opens;
  };
  // The first case lists the boot interface before the vendor one and still opens; without a
  // vendor interface there is nothing to open.
  const Case cases[] = {
      {"vendor interface second", {.boot_interface_first = true}, true},
      {"no vendor interface", {.boot_interface_first = true, .vendor_interface = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Testbed tb;
    sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {2}), c.options);
    auto w = open_hid(0x2E8B, 0x1977);
    if (!c.opens) {
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().is<TransportError::NoKeyboardFound>()) << w.error().debug();
      continue;
    }
    ASSERT_TRUE(w) << w.error().text();
    Ended ended{*w};
    EXPECT_TRUE(next_is<hp::Layout>(*w));
    w->stop();
  }
  // A bed with no keyboard at all gives the user-facing text, not just the error kind.
  sim::Testbed empty;
  auto none = open_hid(0x2E8B, 0x1977);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No Norvik keyboard found");
}

TEST(HidWorker, OpensTheExactDeviceOfTwoOfOneModel) {
  sim::Testbed tb;
  sim::HidrawKeyboard first(tb, sim::pellion(), at(5, {2}));
  sim::HidrawKeyboard second(tb, sim::pellion(), at(6, {3, 1}));
  struct Case {
    std::string name;
    std::optional<std::string> location;
    sim::HidrawKeyboard* expected;
  };
  // With two keyboards of one model, the location chooses between them; an unknown location or
  // none at all finds neither.
  const Case cases[] = {{"first", "1-2", &first},
                       {"second", "1-3.1", &second},
                       {"elsewhere", "1-4", nullptr},
                       {"no place to tell them by", std::nullopt, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier iterations already answered keyboards, so only the change in 0xFE answers counts for
    // this case.
    const size_t before_first = first.keyboard().count_received(0xFE);
    const size_t before_second = second.keyboard().count_received(0xFE);
    auto w = open_hid(0x2E8B, 0x1977, c.location);
    if (!c.expected) {
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().is<TransportError::NoKeyboardFound>());
      continue;
    }
    ASSERT_TRUE(w) << w.error().text();
    Ended ended{*w};
    ASSERT_TRUE(next_is<hp::Layout>(*w));
    ASSERT_TRUE(next_is<hp::ProtocolVersion>(*w));
    // Exactly one layout answer goes to the chosen keyboard and none to the other.
    EXPECT_EQ(first.keyboard().count_received(0xFE) - before_first, c.expected == &first ? 1u : 0u);
    EXPECT_EQ(second.keyboard().count_received(0xFE) - before_second, c.expected == &second ? 1u : 0u);
  }
}

TEST(HidWorker, OneKeyboardElsewhereIsStillFound) {
  sim::Testbed tb;
  sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {2}));
  // With a single matching keyboard a wrong location is not held against it, unlike the
  // two-keyboard case.
  auto w = open_hid(0x2E8B, 0x1977, std::string("3-9"));
  ASSERT_TRUE(w) << w.error().text();
  Ended ended{*w};
  EXPECT_TRUE(next_is<hp::Layout>(*w));
}

TEST(HidWorker, CommandsAreWrittenInOrderAndCut) {
  sim::Testbed tb;
  sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {2}));
  auto w = open_hid(0x2E8B, 0x1977);
  ASSERT_TRUE(w);
  Ended ended{*w};
  Bytes forty(40);
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(next_is<hp::Layout>(*w));
  ASSERT_TRUE(next_is<hp::ProtocolVersion>(*w));
  w->send(4, Bytes{1, 3});
  w->send(20, forty);
  // Four writes: the two layout answers and the two commands.
  ASSERT_TRUE(kb.keyboard().wait_received([](auto& r) { return r.size() >= 4; }));
  const auto sent = kb.keyboard().received();
  // After the two layout answers: the commands, as sent.
  EXPECT_EQ(sent[2], msg({4, 1, 3}));
  Bytes cut{20};
  // Type byte plus the first 31 payload bytes: 32 in all, so payload bytes 32 to 40 are dropped.
  cut.insert(cut.end(), forty.begin(), forty.begin() + 31);
  EXPECT_EQ(sent[3], cut);
}

TEST(HidWorker, PairingCodeIsAnsweredAtOnce) {
  sim::Testbed tb;
  sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {2}));
  auto w = open_hid(0x2E8B, 0x1977);
  ASSERT_TRUE(w);
  Ended ended{*w};
  kb.keyboard().pairing_code({9, 8, 7, 6, 5, 4});
  // The keyboard is answered with type 2 and the six code bytes without anyone asking the worker.
  ASSERT_TRUE(kb.keyboard().wait_received([](auto& r) { return !r.empty() && r.back()[0] == 2; }));
  EXPECT_EQ(kb.keyboard().received().back(), msg({2, 9, 8, 7, 6, 5, 4}));
  // The entry is in the log by the time the message is passed on.
  for (;;) {
    auto m = next(*w);
    ASSERT_TRUE(m);
    if (std::holds_alternative<hp::PairingCode>(*m)) break;
  }
  const auto entries = base::ActivityLog::instance().snapshot().entries;
  EXPECT_TRUE(std::ranges::any_of(entries, [](const base::LogEntry& e) {
    return e.target == "corvane::keyboard" && e.level == base::LogLevel::Info &&
           e.message == "Answered the keyboard's pairing request";
  }));
}

TEST(HidWorker, BadReportsNeverStopTheWorker) {
  sim::Testbed tb;
  sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {2}));
  // With the keyboard silenced, the first message the test reads is the Key; the bad reports
  // before it must yield nothing.
  kb.keyboard().set_silent(true);
  auto w = open_hid(0x2E8B, 0x1977);
  ASSERT_TRUE(w);
  Ended ended{*w};
  Bytes long_key(64, 0xEE);
  long_key[0] = 6;
  long_key[1] = 1;
  long_key[2] = 2;
  for (Bytes b : {Bytes{5}, Bytes{0xFD, 0xFE}, Bytes{0, 'n', 'o', 's', 'l', 'a', 's', 'h'}, Bytes{20, 1, 2},
                  Bytes{13, 9}, Bytes{0xAA, 0xBB}, Bytes(1, 0), long_key, Bytes{5, 3}})
    kb.keyboard().send_raw(b);
  // Only the well-formed ones come through, the over-long key cut to one 33-byte read.
  auto key = next(*w);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<hp::Key>(*key), (hp::Key{1, 2, true}));
  auto layer = next(*w);
  ASSERT_TRUE(layer);
  EXPECT_EQ(std::get<hp::Layer>(*layer).layer, 3);
  // None of the rejected reports ended the worker.
  EXPECT_FALSE(w->finished());
}

TEST(HidWorker, UnplugEndsWithLinkClosed) {
  sim::LogCapture& log = sim::LogCapture::get();
  sim::Testbed tb;
  sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {2}));
  auto w = open_hid(0x2E8B, 0x1977);
  ASSERT_TRUE(w);
  Ended ended{*w};
  ASSERT_TRUE(next_is<hp::Layout>(*w));
  ASSERT_TRUE(next_is<hp::ProtocolVersion>(*w));
  kb.unplug();
  EXPECT_TRUE(next_is<hp::LinkClosed>(*w));
  // LinkClosed is the last message; the next read finds the channel ended.
  EXPECT_EQ(next(*w), std::nullopt);  // the channel ended
  EXPECT_TRUE(w->end()->wait(5s));
  EXPECT_TRUE(w->finished());
  // The closing is logged exactly once.
  EXPECT_EQ(log.count_starting("4 dorn_core::hid report link closed: "), 1u);
}

TEST(HidWorker, QueuedCommandsAreWrittenAfterTheHandleIsDropped) {
  sim::Testbed tb;
  sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {2}));
  kb.keyboard().set_silent(true);
  std::shared_ptr<const HidWorkerEnd> end;
  {
    auto w = open_hid(0x2E8B, 0x1977);
    ASSERT_TRUE(w);
    end = w->end();
    for (uint8_t i = 0; i < 5; ++i) w->send(4, Bytes{1, i});
  }
  EXPECT_TRUE(end->wait(5s));
  // A silenced keyboard gets no layout answers, so exactly the five commands were written, the
  // last one with payload {1, 4}.
  EXPECT_EQ(kb.keyboard().received().size(), 5u);
  EXPECT_EQ(kb.keyboard().received().back(), msg({4, 1, 4}));
}

// The worker ends because nobody takes its messages any more (the handle and its reader went while
// the keyboard kept sending): the commands queued before still go out, all of them, in order.
TEST(HidWorker, QueuedCommandsAreWrittenWhenNobodyListens) {
  sim::Testbed tb;
  sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {2}));
  std::shared_ptr<const HidWorkerEnd> end;
  std::promise<void> key_arrived, handle_gone;
  auto gone = handle_gone.get_future().share();
  {
    auto w = open_hid(0x2E8B, 0x1977);
    ASSERT_TRUE(w);
    end = w->end();
    ASSERT_TRUE(next_is<hp::Layout>(*w));
    ASSERT_TRUE(next_is<hp::ProtocolVersion>(*w));
    auto [tx, rx] = base::channel<HidMessage>();
    // The reader holds the worker inside its hand-over until the handle is gone, then is gone itself.
    w->forward_reports([tx = std::move(tx), &key_arrived, gone, first = true](HidMessage m) mutable {
      if (first && std::holds_alternative<hp::Key>(m)) {
        first = false;
        key_arrived.set_value();
        gone.wait();
      }
      return tx.send(std::move(m));
    });
    // Enough presses that reports are still waiting to be handed over once the reader lets go.
    for (int i = 0; i < 20; ++i) kb.keyboard().press(1, 1);  // a keyboard that keeps sending
    ASSERT_EQ(key_arrived.get_future().wait_for(5s), std::future_status::ready);
    for (uint8_t i = 0; i < 5; ++i) w->send(4, Bytes{1, i});
    // Drops the receiver, so the next hand-over fails.
    rx.reset();
  }
  // Releases the blocked reader only after the handle is gone.
  handle_gone.set_value();
  EXPECT_TRUE(end->wait(5s));
  const auto sent = kb.keyboard().received();
  ASSERT_GE(sent.size(), 5u);
  // The last five writes are the queued commands in order, even though the worker ended for lack
  // of a listener.
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(sent[sent.size() - 5 + i], msg({4, 1, i}));
}

TEST(HidWorker, BluetoothWritesWithoutTrailingZeros) {
  sim::GattKeyboard kb(sim::wireless_pellion());
  auto w = spawn_hid_worker(kb.link());
  ASSERT_TRUE(w);
  Ended ended{*w};
  ASSERT_TRUE(next_is<hp::Layout>(*w));
  ASSERT_TRUE(next_is<hp::ProtocolVersion>(*w));
  // An empty command is written as its type byte alone; the keyboard answers it with battery
  // telemetry and {1, 3} with a layer.
  w->send(13, {});
  w->send(4, Bytes{1, 3});
  ASSERT_TRUE(next_is<hp::BatteryTelemetry>(*w));
  ASSERT_TRUE(next_is<hp::Layer>(*w));
  const auto writes = kb.raw_writes();
  // Exactly the two layout answers and the two commands, each trimmed of trailing zeros.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0], Bytes{1});  // layout answer: type 1 with six zero bytes, trimmed
  EXPECT_EQ(writes[1], Bytes{0xFE});
  EXPECT_EQ(writes[2], Bytes{13});
  EXPECT_EQ(writes[3], (Bytes{4, 1, 3}));
  // Dropping the GATT link ends the worker just as unplugging does over USB.
  kb.drop();
  EXPECT_TRUE(next_is<hp::LinkClosed>(*w));
  EXPECT_EQ(next(*w), std::nullopt);
}

}  // namespace
}  // namespace dorn::core
