// Freeze notices as the live connection keeps them: a keyboard's freeze records and the ends of its
// sessions go through the connection's event handling; what the page hears ("freeze-notice"), what the
// activity log says and what get_freeze_notice answers.
#include <gtest/gtest.h>

#include <functional>

#include "app/connection/connection.h"
#include "app/desktop/smart_layers.h"
#include "app/diagnostics/freeze.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace ev = cvn::transport::event;
using Sent = std::pair<std::string, std::string>;

// The exact text the test counts as a freeze warning; log entries under "corvane::keyboard" with
// any other message are skipped.
constexpr std::string_view kFroze = "Your keyboard experienced an internal error.";

// The fixture app holds the connection, freeze and smart-layer states plus an EventTap whose
// sender feeds `sent`, so each event the app emits can be read back by name.
struct Notices {
  Notices() {
    app.emplace<ConnectionState>();
    app.emplace<FreezeState>();
    app.emplace<SmartLayerState>();
    auto [tx, rx] = base::channel<Sent>();
    app.emplace<EventTap>(std::move(tx));
    sent = std::move(rx);
  }
  // The session of `id` hands the connection one event.
  void session_event(const DeviceId& id, ConnectionEvent event) {
    // Only the id changes between calls; the session name is always "Wireless Pellion".
    on_session_event(app, SessionTask{.name = "Wireless Pellion", .id = id}, event);
  }
  // The events of that name sent since the last look.
  std::vector<std::string> sent_since(std::string_view name) {
    // Drains everything queued and keeps only events named `name`, so events of other names sent
    // before this call are lost to a later call.
    std::vector<std::string> out;
    while (auto e = sent.try_recv())
      if (e->first == name) out.push_back(e->second);
    return out;
  }

  // `t` is declared before `app` because members are initialised in declaration order and `app` is
  // built from `t`.
  testing::TestApp t;
  framework::App app = t.app();
  base::Receiver<Sent> sent;
};

// Every session end in these tests is a requested close with no further detail.
const ConnectionEvent kClosed = ev::Closed{CloseReason{CloseReason::Kind::Requested, std::nullopt}};

// The steps share one Notices, so each step's expectations depend on what earlier steps stored.
// For example, the ble:1 notice stored at step six is cleared by a read usb:0 record at step
// seven, and the page hears "null".
TEST(FreezeNotice, FollowsTheRecordsAndTheSessionsOfKeyboards) {
  Notices n;
  struct Step {
    std::string name;
    std::function<void()> act;
    std::vector<std::string> notices;  // the "freeze-notice" payloads sent
    bool logged;                       // one warning for the keyboard named by the notice
    std::string stored;                // what get_freeze_notice answers afterwards
  };
  // The returned closure copies id, unread and freezes and holds `n` by reference; it runs later,
  // inside the loop below.
  auto record = [&](DeviceId id, bool unread, uint8_t freezes) {
    return [&n, id, unread, freezes] { n.session_event(id, ev::FreezeRecord{unread, freezes}); };
  };
  auto closed = [&](DeviceId id) { return [&n, id] { n.session_event(id, kClosed); }; };
  // These JSON strings are both the "freeze-notice" payload and what get_freeze_notice answers.
  const std::string usb2 = R"({"device_id":"usb:0","freezes":2})";
  const std::string usb3 = R"({"device_id":"usb:0","freezes":3})";
  const std::string ble3 = R"({"device_id":"ble:1","freezes":3})";
  const std::string usb0 = R"({"device_id":"usb:0","freezes":0})";
  const Step steps[] = {
      {"a read record with nothing stored", record("usb:0", false, 4), {}, false, "null"},
      {"an unread record", record("usb:0", true, 2), {usb2}, true, usb2},
      {"the same count again", record("usb:0", true, 2), {}, false, usb2},
      {"a higher count", record("usb:0", true, 3), {usb3}, true, usb3},
      {"another keyboard's session ends", closed("ble:1"), {}, false, usb3},
      {"another keyboard, same count", record("ble:1", true, 3), {ble3}, true, ble3},
      {"a read record clears another keyboard's notice", record("usb:0", false, 3), {"null"}, false, "null"},
      {"no freezes, still unread", record("usb:0", true, 0), {usb0}, true, usb0},
      {"its session ends", closed("usb:0"), {"null"}, false, "null"},
      {"a session ends with nothing stored", closed("usb:0"), {}, false, "null"},
      {"unread again", record("usb:0", true, 2), {usb2}, true, usb2},
      {"the user disconnects it",
       [&] {
         {
           // The inner braces drop this lock before disconnect_device is invoked below.
           auto c = n.app.state<ConnectionState>().inner.lock();
           // A current device with phase Ready gives the disconnect a connected usb:0 to end.
           c->current.device = DeviceInfo{.id = "usb:0", .model = dorn::core::KeyboardModel::WirelessPellion};
           c->current.status = ConnectionPhase::Ready;
         }
         ASSERT_TRUE(testing::invoke(n.app, "disconnect_device", "{}").get().ok);
       },
       {"null"},
       false,
       "null"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Only log entries written after this mark belong to the step.
    const auto seq = testing::last_seq();
    s.act();
    EXPECT_EQ(n.sent_since("freeze-notice"), s.notices);
    size_t warnings = 0;
    for (const auto& e : testing::entries_since(seq, "corvane::keyboard")) {
      if (e.message != kFroze) continue;
      ++warnings;
      EXPECT_EQ(e.level, base::LogLevel::Warn);
      // Each warning's device must appear inside the stored notice JSON. An entry with no device
      // uses "-", which no expected payload contains, so it fails.
      EXPECT_NE(s.stored.find(e.device.value_or("-")), std::string::npos) << *e.device;
    }
    EXPECT_EQ(warnings, s.logged ? 1u : 0u);
    // Two reads must give the same answer, so get_freeze_notice does not consume the notice.
    for (int i = 0; i < 2; ++i) {  // reading changes nothing
      auto reply = testing::invoke(n.app, "get_freeze_notice", "{}").get();
      EXPECT_TRUE(reply.ok);
      EXPECT_EQ(reply.json, s.stored);
    }
  }
}

// The record itself reaches the page whatever it did to the notice.
TEST(FreezeNotice, TheRecordIsSentOnInEveryCase) {
  Notices n;
  // The second identical record changes no notice, yet it is still forwarded.
  for (int i = 0; i < 2; ++i) n.session_event("usb:0", ev::FreezeRecord{true, 1});
  n.session_event("usb:0", ev::FreezeRecord{false, 1});
  EXPECT_EQ(n.sent_since("connection-event"),
            (std::vector<std::string>{R"({"FreezeRecord":{"unread":true,"freezes":1}})",
                                      R"({"FreezeRecord":{"unread":true,"freezes":1}})",
                                      R"({"FreezeRecord":{"unread":false,"freezes":1}})"}));
}

// set_notice and clear_for return true only when the stored notice actually changes.
TEST(FreezeNotice, StateAnswersWhetherItChanged) {
  FreezeState state;
  const FreezeNotice a{"usb:0", 1};
  EXPECT_FALSE(state.set_notice(std::nullopt));
  EXPECT_TRUE(state.set_notice(a));
  EXPECT_FALSE(state.set_notice(a));
  EXPECT_TRUE(state.set_notice(FreezeNotice{"usb:0", 2}));
  EXPECT_TRUE(state.set_notice(FreezeNotice{"usb:1", 2}));
  // Clearing for usb:0 while usb:1's notice is stored leaves that notice in place and reports no
  // change.
  EXPECT_FALSE(state.clear_for("usb:0"));
  EXPECT_EQ(state.notice.get(), (FreezeNotice{"usb:1", 2}));
  EXPECT_TRUE(state.clear_for("usb:1"));
  EXPECT_FALSE(state.clear_for("usb:1"));
  EXPECT_EQ(state.notice.get(), std::nullopt);
  EXPECT_TRUE(state.set_notice(a));
  // Setting none over a stored notice counts as a change.
  EXPECT_TRUE(state.set_notice(std::nullopt));
}

// A notice the page cannot hear is a warning of this module; the state keeps it for a late reader.
TEST(FreezeNotice, AnUnsentNoticeIsKept) {
  Notices n;
  // Once the loop has ended, emitting "freeze-notice" fails.
  framework::testing::end_loop(n.app);
  const auto seq = testing::last_seq();
  // The record is handed straight to freeze_record_read, not through a session event.
  freeze_record_read(n.app, "usb:0", true, 5);
  EXPECT_EQ(n.app.state<FreezeState>().notice.get(), (FreezeNotice{"usb:0", 5}));
  // This warning is logged under "corvane_lib::freeze", not the keyboard target counted in the
  // first test.
  auto warnings = testing::entries_since(seq, "corvane_lib::freeze");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::LogLevel::Warn);
  EXPECT_EQ(warnings[0].message, "failed to emit freeze-notice: the event loop has ended");
}

}  // namespace
}  // namespace corvane
