// Marking the freeze record as reported, through a live session with a Wireless Pellion model behind
// its Bluetooth link; the session's waits (the mark's 1 s among them) run on the rig's manual clock.
#include <gtest/gtest.h>

#include <future>

#include "app/diagnostics/session_reads.h"
#include "sim/session_rig.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace ev = cvn::transport::event;
using Result = std::expected<void, std::string>;

struct Marking {
  Marking() {
    rig.expect<ev::FreezeRecord>();  // the session's own reads at its start are over
    rig.settle();
  }
  std::future<Result> mark() {
    return std::async(std::launch::async, [this] { return mark_freeze_reported(rig.session().requests(), rig.clock()); });
  }
  // The mark's sentence ("" for success), or a failure when the mark did not end.
  static std::string result(std::future<Result>& f) {
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the mark did not end";
      return "(still waiting)";
    }
    return text(f.get());
  }
  static std::string text(const Result& r) { return r ? "" : r.error(); }

  sim::SessionRig rig{sim::wireless_pellion(), dorn::core::KeyboardModel::WirelessPellion, {},
                      sim::SessionRig::Link::Bluetooth};
};

TEST(MarkFreezeReported, TheKeyboardsAnswer) {
  Marking m;
  struct Case {
    std::string name;
    uint8_t status;
    std::optional<sim::Bytes> before;  // a message the keyboard sends ahead of its answer
    std::string expected;  // empty: marked
  };
  const Case cases[] = {
      {"marked", 0, std::nullopt, ""},
      {"the left half did not answer", 0x80, std::nullopt, "the left half did not answer"},
      {"no link to the left half", 0x81, std::nullopt, "no link to the left half"},
      {"busy", 0x82, std::nullopt, "the keyboard was busy"},
      {"another status", 7, std::nullopt, "status 0x07"},
      {"a high status", 0xFF, std::nullopt, "status 0xff"},
      {"an 0xFF message of another value first", 0, sim::Bytes{0xFF, 0x01}, ""},
      {"a key press first", 0x82, sim::Bytes{6, 4, 4, 0xFE}, "the keyboard was busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.rig.kb().set_mark_status(c.status);
    if (c.before) m.rig.kb().set_before_answer(21, *c.before);
    const size_t asked = m.rig.requests(21);
    auto f = m.mark();
    EXPECT_EQ(Marking::result(f), c.expected);
    ASSERT_EQ(m.rig.requests(21), asked + 1);
    sim::Bytes request(32, 0);
    request[0] = 21;
    EXPECT_EQ(m.rig.kb().received().back(), request);
  }
  // The key press went on to the live connection while the mark waited.
  EXPECT_EQ(m.rig.expect<ev::Key>(), (ev::Key{23, true}));
}

TEST(MarkFreezeReported, SilenceIsNoAnswerAfterOneSecond) {
  Marking m;
  m.rig.kb().set_unanswered(21);
  const auto asked = m.rig.clock().now();
  auto f = m.mark();
  ASSERT_TRUE(m.rig.wait_requests(21, 1));
  ASSERT_TRUE(m.rig.clock().wait_for_sleeper_after(asked + 999ms, 5s));
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  m.rig.clock().advance(1s);
  EXPECT_EQ(Marking::result(f), "no answer");
  // The session goes on.
  m.rig.kb().press(4, 4);
  EXPECT_EQ(m.rig.expect<ev::Key>(), (ev::Key{23, true}));
}

TEST(MarkFreezeReported, AnUnknownRequestIsNoAnswerAtOnce) {
  Marking m;
  m.rig.kb().set_unknown_request(21);
  auto f = m.mark();
  EXPECT_EQ(Marking::result(f), "no answer");
}

TEST(MarkFreezeReported, TheLinkEndsDuringTheWait) {
  Marking m;
  m.rig.kb().set_unanswered(21);
  auto f = m.mark();
  ASSERT_TRUE(m.rig.wait_requests(21, 1));
  m.rig.drop_link();
  EXPECT_EQ(Marking::result(f), "no answer");
  // The live connection learns that the link ended.
  auto rest = m.rig.rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), (cvn::transport::ConnectionEvent{ev::Closed{
                             cvn::transport::CloseReason{cvn::transport::CloseReason::Kind::DeviceLost, std::nullopt}}}));
  // With the session gone, nothing is asked.
  auto again = m.mark();
  EXPECT_EQ(Marking::result(again), "the session ended");
  EXPECT_EQ(m.rig.requests(21), 1u);
}

TEST(MarkFreezeReported, WithoutASessionTheSessionEnded) {
  EXPECT_EQ(Marking::text(mark_freeze_reported(cvn::transport::RequestSender{}, base::real_clock())),
            "the session ended");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

cvn::transport::FreezeReportInputs report_inputs() {
  return {.title = "corvane 2.1.1", .written = "now", .name = "Wireless Pellion", .serial = std::nullopt};
}

TEST(ReadFreezeReport, NoneOnceTheSessionEnded) {
  EXPECT_EQ(read_freeze_report(cvn::transport::RequestSender{}, report_inputs(), base::real_clock()), std::nullopt);
  Marking m;
  m.rig.drop_link();
  (void)m.rig.rest();
  const size_t asked = m.rig.kb().received().size();
  auto f = std::async(std::launch::async, [&] {
    return read_freeze_report(m.rig.session().requests(), report_inputs(), m.rig.clock());
  });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_EQ(m.rig.kb().received().size(), asked);
}

}  // namespace
}  // namespace corvane
