// The freeze report's file and e-mail: the stamp's rule, the Downloads folder as the desktop's own
// tool finds it, the sentence of a failed write and the mailto link, percent-encoded as Python's
// urllib does with only "-._~" kept; then the two commands on a connected keyboard model, from the
// file's bytes to the file manager, the e-mail and the keyboard's mark.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "app/connection/connection.h"
#include "app/diagnostics/freeze.h"
#include "app/diagnostics/freeze_report_file.h"
#include "app/common/config.h"
#include "base/file.h"
#include "sim/file_manager.h"
#include "sim/session_rig.h"
#include "sim/virtual_clock.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

// The standard output of `command`, its last newline dropped.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(FreezeReportFile, StampsThatNameAFile) {
  struct Case {
    std::string stamp;
    bool valid;
  };
  const Case cases[] = {
      {"20250304-090507", true}, {"a", true}, {std::string(64, 'Z'), true}, {"A_b-9", true},
      {"", false},  {std::string(65, 'a'), false}, {"../x", false}, {"a.b", false},
      {"a b", false}, {"a/b", false}, {"é", false}, {std::string("a\0b", 3), false},
  };
  TestApp t;
  testing::write(t.home.path / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(valid_report_stamp(c.stamp), c.valid);
    auto path = freeze_report_path(t.app(), c.stamp);
    if (c.valid)
      EXPECT_EQ(path.value(), t.home.path / "Downloads" / ("corvane-report-" + c.stamp + ".txt"));
    else
      EXPECT_EQ(path.error(), "Invalid report name.");
  }
}

// The folder is where `xdg-user-dir DOWNLOAD` finds it under the same home, environment and
// user-dirs.dirs (none: no such file), the home folder itself included.
TEST(FreezeReportFile, DownloadsAsTheDesktopFindsIt) {
  struct Case {
    std::optional<std::string> dirs;
    std::optional<std::string> env;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", std::nullopt},
      {"# none\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_DOWNLOAD_DIR=\"$HOME/Down\"\n", std::nullopt},
      // The Downloads folder removed: the tool writes the home folder itself.
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
      {std::nullopt, std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {std::nullopt, "/srv/env-dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Down\"\n", "/srv/env-dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/First\"\nXDG_DOWNLOAD_DIR=\"$HOME/Last\"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirs.value_or("(no file)") + " / " + c.env.value_or("(no variable)"));
    TempDir home;
    const fs::path config = home.path / "cfg";
    if (c.dirs) testing::write(config / "user-dirs.dirs", *c.dirs);
    TestApp::Env env{{"HOME", home.path.string()}, {"XDG_CONFIG_HOME", config.string()}};
    std::string command = "env -u XDG_DOWNLOAD_DIR HOME=" + shell_quoted(home.path.string()) +
                          " XDG_CONFIG_HOME=" + shell_quoted(config.string());
    if (c.env) {
      env.emplace("XDG_DOWNLOAD_DIR", *c.env);
      command += " XDG_DOWNLOAD_DIR=" + shell_quoted(*c.env);
    }
    TestApp t(env);
    const std::string expected = output_of(command + " xdg-user-dir DOWNLOAD");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(freeze_report_path(t.app(), "S").value(), fs::path(expected) / "corvane-report-S.txt");
  }
  TestApp homeless(TestApp::Env{});
  EXPECT_EQ(freeze_report_path(homeless.app(), "S").error(), "No Downloads folder.");
}

TEST(FreezeReportFile, WritesWholeOrNamesTheFileInItsFailure) {
  TempDir dir;
  const fs::path path = dir.path / "Downloads" / "corvane-report-S.txt";
  testing::write(dir.path / "Downloads", "a file in the folder's place");
  EXPECT_EQ(write_freeze_report_file(path, "report").error(),
            "Couldn't save corvane-report-S.txt: Not a directory (os error 20).");
  fs::remove(dir.path / "Downloads");
  // A missing folder is made; an older report is replaced whole.
  ASSERT_TRUE(write_freeze_report_file(path, "first").has_value());
  EXPECT_EQ(base::read_file(path).value(), "first");
  testing::write(path, "an older and longer report");
  ASSERT_TRUE(write_freeze_report_file(path, "report").has_value());
  EXPECT_EQ(base::read_file(path).value(), "report");
}

// Two different reports saved under one stamp at once, again and again, while the file is read:
// every read and the file at the end is one of the two whole, never a mix, a torn or an empty one.
TEST(FreezeReportFile, RacingSavesOfDifferentReportsLeaveOneWhole) {
  TempDir dir;
  const fs::path path = dir.path / "Downloads" / "corvane-report-S.txt";
  const std::string first(1 << 22, 'a'), second = std::string(1 << 20, 'b') + "end";
  ASSERT_TRUE(write_freeze_report_file(path, second).has_value());
  std::atomic<int> writers{2};
  auto save = [&](const std::string& text) {
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(write_freeze_report_file(path, text).has_value());
    --writers;
  };
  std::thread a(save, std::cref(first)), b(save, std::cref(second));
  int mixed = 0;
  while (writers > 0) {
    auto text = base::read_file(path);
    if (!text || (*text != first && *text != second)) ++mixed;
  }
  a.join();
  b.join();
  EXPECT_EQ(mixed, 0);
  const std::string last = base::read_file(path).value();
  EXPECT_TRUE(last == first || last == second) << last.size() << " bytes";
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(FreezeReportFile, MailtoEncodesAsUrllib) {
  const std::vector<std::string> names = {"corvane-report-20250304-090507.txt", "corvane-report-a_B~.txt",
                                          "x y+&=?#%\xc3\xa9\"'.txt"};
  // One run of Python for every text: the subject, then the body, of each name.
  std::string command = "python3 -c 'import sys, urllib.parse\nfor s in sys.argv[1:]: print(urllib.parse.quote(s, safe=\"-._~\"))'";
  for (const auto& name : names)
    command += " " + shell_quoted("Wireless Pellion report " + name) + " " +
               shell_quoted("Attach " + name + " from your Downloads folder.");
  std::istringstream quoted(output_of(command));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string subject, body;
    ASSERT_TRUE(std::getline(quoted, subject) && std::getline(quoted, body));
    EXPECT_EQ(freeze_report_mailto(name), "mailto:support@norvik.io?subject=" + subject + "&body=" + body);
  }
  EXPECT_EQ(freeze_report_mailto("corvane-report-S.txt"),
            "mailto:support@norvik.io?subject=Wireless%20Pellion%20report%20corvane-report-S.txt"
            "&body=Attach%20corvane-report-S.txt%20from%20your%20Downloads%20folder.");
}

// Without an open live connection nothing is read or written; a stamp that is no file name is
// refused first.
class FreezeReportCommands : public testing::SetUpApp {};

TEST_F(FreezeReportCommands, RefusedWithoutAKeyboardOrAFileName) {
  struct Case {
    std::string stamp;
    std::string reply;
  };
  const Case cases[] = {
      {"20250304-090507", "\"The keyboard is not connected.\""},
      {"", "\"Invalid report name.\""},
      {"../../escape", "\"Invalid report name.\""},
      {std::string(65, 'a'), "\"Invalid report name.\""},
  };
  for (const char* command : {"save_freeze_report", "send_freeze_report"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.stamp);
      const auto seq = testing::last_seq();
      const auto reply =
          call(command, "{\"written\":\"15 December 2026\",\"stamp\":" + base::json::Json(c.stamp).dump() + "}");
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.json, c.reply);
      EXPECT_TRUE(testing::entries_since(seq, "corvane::keyboard").empty());
    }
  }
  EXPECT_FALSE(fs::exists(t.home.path / "Downloads"));
}

// A session that ended before the report could be read: the keyboard is not connected, and nothing
// is written or logged.
TEST_F(FreezeReportCommands, TheSessionEndedBeforeTheReport) {
  sim::SessionRig rig{sim::wireless_pellion(), dorn::core::KeyboardModel::WirelessPellion, {},
                      sim::SessionRig::Link::Bluetooth};
  rig.drop_link();
  (void)rig.rest();  // its thread has ended
  auto& connection = app.state<ConnectionState>();
  {
    auto c = connection.inner.lock();
    c->session = rig.take_session();
    c->current.status = ConnectionPhase::Ready;
    c->current.device = DeviceInfo{.id = "kb-1", .friendly_name = "Wireless Pellion"};
  }
  for (const char* command : {"save_freeze_report", "send_freeze_report"}) {
    SCOPED_TRACE(command);
    const auto seq = testing::last_seq();
    const auto reply = call(command, R"({"written":"15 December 2026","stamp":"S"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, "\"The keyboard is not connected.\"");
    EXPECT_TRUE(testing::entries_since(seq, "corvane::keyboard").empty());
  }
  EXPECT_FALSE(fs::exists(t.home.path / "Downloads"));
  connection.inner.lock()->reset();
}

using namespace std::chrono_literals;
namespace ev = cvn::transport::event;

// A freeze at uptime 59 s, once, unread; the rest of its 36 bytes zero.
const sim::Bytes kFreeze = {'N', 'F', 'R', 'Z', 0, 0, 0, 0, 1, 0, 0, 1, 0x78, 0xE6, 0, 0, 0, 0,
                            0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0};

// The file's end for the model below: its freeze record and four bytes of events (the base64 as
// `base64 -w0` prints it).
const std::string kReportBlobs =
    "== left half blobs\n"
    "freeze summary: freeze at uptime 59 s\n"
    "freeze: TkZSWgAAAAABAAABeOYAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
    "events: AQIDBA==\n";

// The file's start for the model below, up to its first health record: the devices section and the
// diagnostics' header.
std::string report_head() {
  return fmt::format("corvane {} report\n", kVersion) +
         "written: 15 December 2026, 08:30\n"
         "\n"
         "== devices\n"
         "Wireless Pellion · wp-1 · left 80% not charging · right 75% not charging\n"
         "  halves   · cable plugged\n"
         "  features · Trackball (unknown), Trackpad (unknown)\n"
         "  slot 1: unknown\n"
         "  slot 2: unknown\n"
         "  slot 3: unknown\n"
         "         cell    current  temp     VBUS  VSYS  empty in     charger       fault\n"
         "  left   3.90 V  -120 mA  25.0 °C  n/a   n/a   10 h 00 min  charger idle  n/a\n"
         "  right  3.90 V  +254 mA  25.0 °C  n/a   n/a   10 h 00 min  charger idle  n/a\n"
         "  radio    · left 2.1.0+12345 · a0a1a2a3a4a5a6a7 · confirmed · right b0b1b2b3b4b5b6b7 · not confirmed\n"
         "\n"
         "== diag\n" +
         fmt::format("corvane {} diagnostics\n", kVersion) +
         "keyboard: Wireless Pellion (USB serial wp-1)\n"
         "firmware: layout wpel, revision rev-e\n"
         "Vexa protocol: 0x06\n"
         "\n";
}

// The whole file for the model below: no health records.
std::string golden_report() {
  return report_head() +
         "Keyboard MCU (STM32), this boot\n"
         "  no record\n"
         "\n"
         "Keyboard MCU (STM32), previous boot\n"
         "  no record\n"
         "\n"
         "Left half (nRF), this boot\n"
         "  no record\n"
         "\n"
         "Left half (nRF), previous boot\n"
         "  no record\n"
         "\n"
         "Unusual\n"
         "  left, this boot: no record from the left nRF\n"
         "\n" + kReportBlobs;
}

// The health records make_records.py writes, by name.
sim::Bytes health_record(const std::string& name) {
  TempDir dir;
  const std::string command = fmt::format("/usr/bin/python3 {} {}", MAKE_RECORDS, dir.path.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string bytes = base::read_file(dir.path / (name + ".bin")).value_or("");
  return sim::Bytes(bytes.begin(), bytes.end());
}

// The whole file when the keyboard holds this boot's health records ("stm32" and "left" of
// make_records.py) and none of the previous boot's.
std::string golden_report_with_records() {
  const std::string S = "  STM32, this boot: ", L = "  left, this boot: ";
  return report_head() +
         "Keyboard MCU (STM32), this boot\n"
         "  boot count: 7\n"
         "  uptime: 1 h 2 min\n"
         "  reset reason: reset pin, power-on (RCC_CSR flags 0x0c)\n"
         "  link to left nRF: up\n"
         "  USB power, as the left nRF reports: no\n"
         "  USB power report received this boot: yes\n"
         "  USB host enumerated: yes\n"
         "  Bluetooth host, as the left nRF reports: no\n"
         "  TRRS cable: plugged\n"
         "  right LED driver: down\n"
         "  transport: USB\n"
         "  idle step: 0 (active)\n"
         "  right half: unknown (no fresh report)\n"
         "  power gate: ok\n"
         "  left nRF boots seen (LINK_UP frames): 3\n"
         "  main-loop passes with UART errors: overrun 1, framing 2, noise 3, parity 4, RX queue full 5\n"
         "  frames dropped: 9 (4 bad CRC)\n"
         "  frames cut short (bytes lost): 2\n"
         "  frames received: 70000, sent: 65536\n"
         "  last frame from left nRF: 1.5 s ago\n"
         "  longest gap between left nRF frames: 1 min 1 s\n"
         "\n"
         "Keyboard MCU (STM32), previous boot\n"
         "  no record\n"
         "\n"
         "Left half (nRF), this boot\n"
         "  boot count since power-on: 2\n"
         "  uptime: 59.0 s\n"
         "  reset reason: watchdog 1, software reset (RESETREAS 0x00000044)\n"
         "  link to STM32: up\n"
         "  STM32 reports: awake\n"
         "  STM32 reports a USB host: no\n"
         "  STM32 reports TRRS cable: unplugged\n"
         "  STM32 idle step: 0 (active)\n"
         "  USB power (VBUS): yes\n"
         "  UART receiver: on\n"
         "  Bluetooth host connected: yes\n"
         "  Bluetooth slot: 1\n"
         "  Bluetooth connection: interval 7.5 ms, latency 30, timeout 4.0 s\n"
         "  right half radio link (ESB): OK\n"
         "  UART frames: 100, bad: 1\n"
         "  UART RX errors: 5 (overruns 2, line errors 3), ring drops: 4, RX restarts: 6\n"
         "  keyboard reports: 1000, dropped: 7\n"
         "  failed Bluetooth key reports: 8\n"
         "  failed battery notifications: 9\n"
         "  right half radio: 10 hops, 11 timeouts\n"
         "  longest HID send: 250 ms\n"
         "  last byte from STM32: 20 ms ago\n"
         "  last packet from right half: never\n"
         "  thread stalls (longest this boot): main loop 3.0 s, HID queue 12 ms, system workqueue 2.5 s, UART RX 0 ms\n"
         "  stalled now: system workqueue 1.5 s\n"
         "  (counts above are 16-bit and wrap at 65536)\n"
         "\n"
         "Left half (nRF), previous boot\n"
         "  no record\n"
         "\n"
         "Unusual\n" +
         S + "UART errors: overrun 1, framing 2, noise 3, parity 4, RX queue full 5\n" +
         S + "9 frames dropped (4 bad CRC)\n" +
         S + "2 frames cut short (bytes lost)\n" +
         S + "longest gap between left nRF frames: 1 min 1 s\n" +
         L + "restarted by its watchdog\n" +
         L + "software reset: a crash, an update, or a deliberate restart\n" +
         L + "main loop stalled 3.0 s\n" +
         L + "system workqueue stalled 2.5 s, and is stalled now (1.5 s)\n" +
         L + "UART: bad frames 1, RX errors 5, overruns 2, line errors 3, ring drops 4\n" +
         L + "7 keyboard reports dropped\n" +
         L + "8 Bluetooth key reports failed to send\n" +
         L + "9 battery notifications failed\n" +
         L + "a HID send took 250 ms\n"
         "\n" + kReportBlobs;
}

// A Wireless Pellion model behind its Bluetooth link is the live connection's open session, with
// its freeze notice shown; the report's waits run on a virtual clock.
class SavedReports : public testing::SetUpApp {
 protected:
  void SetUp() override {
    testing::SetUpApp::SetUp();
    testing::write(t.home.path / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    rig.expect<ev::FreezeRecord>();  // the session's own reads at its start are over
    rig.settle();
    auto& connection = app.state<ConnectionState>();
    connection.clock = &clock;
    {
      auto c = connection.inner.lock();
      c->session = rig.take_session();
      c->current.status = ConnectionPhase::Ready;
      c->current.device = DeviceInfo{.id = "kb-1", .friendly_name = "Wireless Pellion", .serial = "wp-1"};
    }
    app.state<FreezeState>().set_notice(FreezeNotice{"kb-1", 1});
  }
  void TearDown() override { app.state<ConnectionState>().inner.lock()->reset(); }

  framework::Response report(const char* command, std::string_view stamp = "S") {
    return call(command, fmt::format(R"({{"written":"15 December 2026, 08:30","stamp":"{}"}})", stamp));
  }
  fs::path report_path(std::string_view stamp = "S") const {
    return t.home.path / "Downloads" / fmt::format("corvane-report-{}.txt", stamp);
  }
  std::string notice() { return call("get_freeze_notice").json; }
  static std::vector<std::string> messages(uint64_t seq, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : testing::entries_since(seq, target)) out.push_back(e.message);
    return out;
  }

  sim::SessionRig rig{sim::wireless_pellion(), dorn::core::KeyboardModel::WirelessPellion,
                      [](sim::Keyboard& kb) {
                        kb.set_freeze_record(kFreeze);
                        kb.set_event_record(sim::Bytes{1, 2, 3, 4});
                      },
                      sim::SessionRig::Link::Bluetooth};
  sim::VirtualClock clock;
};

// Saved and sent: the file holds the report, the log says where, the file manager shows it, the
// e-mail is prepared for the sent one only, and the marked record takes the notice away.
TEST_F(SavedReports, WrittenShownMailedAndMarked) {
  sim::FileManagerMock file_manager;
  for (const char* command : {"save_freeze_report", "send_freeze_report"}) {
    SCOPED_TRACE(command);
    const bool send = std::string_view(command) == "send_freeze_report";
    const std::string stamp = send ? "sent-1" : "saved_1";
    app.state<FreezeState>().set_notice(FreezeNotice{"kb-1", 1});
    const auto seq = testing::last_seq();
    const auto reply = report(command, stamp);
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, fmt::format("\"corvane-report-{}.txt\"", stamp));
    EXPECT_EQ(base::read_file(report_path(stamp)).value(), golden_report());

    const auto entries = testing::entries_since(seq, "corvane::keyboard");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::LogLevel::Info);
    EXPECT_EQ(entries[0].message, "Report saved to " + report_path(stamp).string());
    EXPECT_EQ(entries[0].device, "kb-1");
    EXPECT_TRUE(messages(seq, "corvane_lib::freeze").empty());

    const std::string uri = "file://" + fs::canonical(report_path(stamp)).string();
    ASSERT_FALSE(file_manager.shown_items().empty());
    EXPECT_EQ(file_manager.shown_items().back(), (sim::FileManagerMock::Shown{{uri}, ""}));
    EXPECT_EQ(t.opener->urls(), send ? std::vector<std::string>{freeze_report_mailto("corvane-report-sent-1.txt")}
                                     : std::vector<std::string>{});
    EXPECT_EQ(notice(), "null");
  }
  EXPECT_EQ(file_manager.shown_items().size(), 2u);
  EXPECT_EQ(t.opener->urls().front(),
            "mailto:support@norvik.io?subject=Wireless%20Pellion%20report%20corvane-report-sent-1.txt"
            "&body=Attach%20corvane-report-sent-1.txt%20from%20your%20Downloads%20folder.");
}

// What happens after the file is written only warns: no e-mail program, no file manager (the
// folder's link is refused too), a keyboard too busy to mark its record (the notice stays).
TEST_F(SavedReports, AfterTheFileOnlyWarnings) {
  t.opener->refuse("no handler for the link");
  rig.kb().set_mark_status(0x82);
  const auto seq = testing::last_seq();
  const auto reply = report("send_freeze_report");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, "\"corvane-report-S.txt\"");
  EXPECT_EQ(base::read_file(report_path()).value(), golden_report());
  EXPECT_EQ(messages(seq, "corvane_lib::freeze"),
            (std::vector<std::string>{
                "could not open the email: no handler for the link",
                "could not show " + fs::canonical(report_path()).string() + ": no handler for the link",
                "the freeze record was not marked as reported: the keyboard was busy"}));
  for (const auto& e : testing::entries_since(seq, "corvane_lib::freeze")) EXPECT_EQ(e.level, base::LogLevel::Warn);
  EXPECT_EQ(notice(), R"({"device_id":"kb-1","freezes":1})");

  // Without the refusal the folder's link is what shows the file, there being no file manager.
  t.opener->refuse(std::nullopt);
  rig.kb().set_mark_status(0);
  ASSERT_TRUE(report("save_freeze_report").ok);
  EXPECT_EQ(t.opener->urls(), std::vector<std::string>{"file://" + fs::canonical(t.home.path / "Downloads").string()});
  EXPECT_EQ(notice(), "null");
}

// A keyboard with health records: the whole file as written out above.
TEST_F(SavedReports, WithHealthRecords) {
  rig.kb().set_health_record(0, health_record("stm32"));
  rig.kb().set_health_record(2, health_record("left"));
  const auto reply = report("save_freeze_report");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(base::read_file(report_path()).value(), golden_report_with_records());
}

// Another keyboard goes live while the report is being saved: the record marked (or not) is the one
// the report was read from, never the newcomer's; its notice stays.
TEST_F(SavedReports, TheMarkGoesToTheKeyboardReadFrom) {
  sim::SessionRig other{sim::wireless_pellion(), dorn::core::KeyboardModel::WirelessPellion,
                        [](sim::Keyboard& kb) { kb.set_freeze_record(kFreeze); }, sim::SessionRig::Link::Bluetooth};
  other.expect<ev::FreezeRecord>();
  other.settle();
  auto& connection = app.state<ConnectionState>();
  std::optional<cvn::transport::LiveSession> reported;
  t.opener->on_url = [&](const std::string&) {
    if (reported) return;  // the e-mail's link first, then the folder's
    auto c = connection.inner.lock();
    reported = std::move(c->session);
    c->session = other.take_session();
    c->current.device = DeviceInfo{.id = "kb-2", .friendly_name = "Wireless Pellion", .serial = "wp-2"};
  };
  const auto seq = testing::last_seq();
  const auto reply = report("send_freeze_report");
  t.opener->on_url = nullptr;
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(base::read_file(report_path()).value(), golden_report());
  EXPECT_EQ(other.kb().count_received(21), 0u);
  EXPECT_EQ(messages(seq, "corvane_lib::freeze"),
            std::vector<std::string>{"the freeze record was not marked as reported: the session ended"});
  EXPECT_EQ(notice(), R"({"device_id":"kb-1","freezes":1})");
  connection.inner.lock()->session.reset();  // the newcomer's session ends before its rig
}

// A file where the Downloads folder should be: the report is read but cannot be written; the reply
// and the log name the file, and nothing is shown, sent or marked.
TEST_F(SavedReports, AFileWhereDownloadsShouldBe) {
  testing::write(t.home.path / "Downloads", "not a folder");
  for (const char* command : {"save_freeze_report", "send_freeze_report"}) {
    SCOPED_TRACE(command);
    const auto seq = testing::last_seq();
    const auto reply = report(command);
    EXPECT_FALSE(reply.ok);
    const std::string why = "Couldn't save corvane-report-S.txt: Not a directory (os error 20).";
    EXPECT_EQ(reply.json, base::json::Json(why).dump());
    const auto entries = testing::entries_since(seq, "corvane::keyboard");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::LogLevel::Error);
    EXPECT_EQ(entries[0].message, "Couldn't save the report");
    EXPECT_EQ(entries[0].detail, why);
    EXPECT_TRUE(t.opener->urls().empty());
    EXPECT_EQ(notice(), R"({"device_id":"kb-1","freezes":1})");
  }
  EXPECT_EQ(base::read_file(t.home.path / "Downloads").value(), "not a folder");
}

// Two saves with one stamp at once: both succeed and the file is one whole report, never a mix or
// a torn one; no temporary sibling is left behind.
TEST_F(SavedReports, TwoSavesWithOneStamp) {
  auto first = testing::invoke(app, "save_freeze_report", R"({"written":"15 December 2026, 08:30","stamp":"S"})");
  auto second = testing::invoke(app, "save_freeze_report", R"({"written":"15 December 2026, 08:30","stamp":"S"})");
  EXPECT_EQ(first.get().json, "\"corvane-report-S.txt\"");
  EXPECT_EQ(second.get().json, "\"corvane-report-S.txt\"");
  EXPECT_EQ(base::read_file(report_path()).value(), golden_report());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(t.home.path / "Downloads"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"corvane-report-S.txt"});
}

}  // namespace
}  // namespace corvane
