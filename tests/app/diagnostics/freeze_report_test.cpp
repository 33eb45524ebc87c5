// The freeze report's file and e-mail: the stamp's rule, the Downloads folder as the desktop's own
// tool finds it, the sentence of a failed write and the mailto link, percent-encoded as Python's
// urllib does with only "-._~" kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "app/diagnostics/freeze_report.h"
#include "app/connection/connection.h"
#include "base/file.h"
#include "sim/session_rig.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

// The standard output of `command`, its last newline dropped.
std::string output_of(const std::string& command) {
  // If popen fails the result is empty, and the test's comparison fails instead of this helper.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // A nonzero exit status is recorded as a test failure that names the command, but the output
  // read so far is still returned.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  // Only one trailing newline is dropped, so output "a\n\n" becomes "a\n".
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// Wraps text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// freeze_report_path must refuse exactly the stamps that valid_report_stamp refuses, with the same
// error for each.
TEST(FreezeReportFile, StampsThatNameAFile) {
  struct Case {
    std::string stamp;
    bool valid;
  };
  // The cases bound the rule: 1 and 64 characters pass, 0 and 65 fail, and dots, slashes, spaces,
  // a non-ASCII letter and an embedded NUL all fail. The NUL case uses the length-3 constructor so
  // the NUL is kept.
  const Case cases[] = {
      {"20250304-090507", true}, {"a", true}, {std::string(64, 'Z'), true}, {"A_b-9", true},
      {"", false},  {std::string(65, 'a'), false}, {"../x", false}, {"a.b", false},
      {"a b", false}, {"a/b", false}, {"é", false}, {std::string("a\0b", 3), false},
  };
  // No user-dirs file is written, so the default TestApp home is expected to give a Downloads
  // folder directly under it.
  TestApp t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(valid_report_stamp(c.stamp), c.valid);
    auto path = freeze_report_path(t.app(), c.stamp);
    // Each valid stamp names corvane-report-<stamp>.txt directly inside Downloads.
    if (c.valid)
      EXPECT_EQ(path.value(), t.home.path / "Downloads" / ("corvane-report-" + c.stamp + ".txt"));
    else
      EXPECT_EQ(path.error(), "Invalid report name.");
  }
}

// The folder is where `xdg-user-dir DOWNLOAD` finds it under the same home and user-dirs.dirs.
TEST(FreezeReportFile, DownloadsAsTheDesktopFindsIt) {
  // The cases are a path with a space under $HOME, an absolute path outside home, and a file where
  // a comment and another folder's line come before the download line.
  const char* lines[] = {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n",
                         "# none\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_DOWNLOAD_DIR=\"$HOME/Down\"\n"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    TempDir home;
    const fs::path config = home.path / "cfg";
    testing::write(config / "user-dirs.dirs", line);
    // The app and the tool get the same HOME and XDG_CONFIG_HOME, so both read the one file
    // written above.
    TestApp t(TestApp::Env{{"HOME", home.path.string()}, {"XDG_CONFIG_HOME", config.string()}});
    // The paths are shell-quoted so that any space or quote in the temporary folder's path reaches
    // the tool intact.
    const std::string expected = output_of("HOME=" + shell_quoted(home.path.string()) +
                                           " XDG_CONFIG_HOME=" + shell_quoted(config.string()) + " xdg-user-dir DOWNLOAD");
    EXPECT_EQ(freeze_report_path(t.app(), "S").value(), fs::path(expected) / "corvane-report-S.txt");
  }
  // With an empty environment there is no HOME, so the path call returns the error instead of a
  // path.
  TestApp homeless(TestApp::Env{});
  EXPECT_EQ(freeze_report_path(homeless.app(), "S").error(), "No Downloads folder.");
}

TEST(FreezeReportFile, WritesWholeOrNamesTheFileInItsFailure) {
  TempDir dir;
  const fs::path path = dir.path / "Downloads" / "corvane-report-S.txt";
  // A plain file in the folder's place makes the write fail. The message names only the file,
  // followed by the system's reason.
  testing::write(dir.path / "Downloads", "a file in the folder's place");
  EXPECT_EQ(write_freeze_report_file(path, "report").error(),
            "Couldn't save corvane-report-S.txt: Not a directory (os error 20).");
  fs::remove(dir.path / "Downloads");
  // Replacing the file with a real folder lets the next write succeed.
  fs::create_directories(dir.path / "Downloads");
  // The older content is longer than the new one, so the exact read-back of "report" shows that
  // the file is replaced whole and no tail is left.
  testing::write(path, "an older and longer report");
  ASSERT_TRUE(write_freeze_report_file(path, "report").has_value());
  EXPECT_EQ(base::read_file(path).value(), "report");
}

// The expected text comes from urllib.parse.quote with "-._~" safe, so spaces, '+', '&', '=', '?',
// '#', '%', both quotes and the UTF-8 bytes of é are percent-encoded.
TEST(FreezeReportFile, MailtoEncodesAsUrllib) {
  const std::vector<std::string> names = {"corvane-report-20250304-090507.txt", "corvane-report-a_B~.txt",
                                          "x y+&=?#%\xc3\xa9\"'.txt"};
  // One run of Python for every text: the subject, then the body, of each name.
  std::string command = "python3 -c 'import sys, urllib.parse\nfor s in sys.argv[1:]: print(urllib.parse.quote(s, safe=\"-._~\"))'";
  // Each name adds two arguments, subject then body, so Python prints its lines in that same
  // alternating order.
  for (const auto& name : names)
    command += " " + shell_quoted("Wireless Pellion report " + name) + " " +
               shell_quoted("Attach " + name + " from your Downloads folder.");
  std::istringstream quoted(output_of(command));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string subject, body;
    // If either line is missing, the remaining checks for this name are stopped.
    ASSERT_TRUE(std::getline(quoted, subject) && std::getline(quoted, body));
    EXPECT_EQ(freeze_report_mailto(name), "mailto:support@norvik.io?subject=" + subject + "&body=" + body);
  }
  // A fixed literal pins the expected encoding without relying on Python's output.
  EXPECT_EQ(freeze_report_mailto("corvane-report-S.txt"),
            "mailto:support@norvik.io?subject=Wireless%20Pellion%20report%20corvane-report-S.txt"
            "&body=Attach%20corvane-report-S.txt%20from%20your%20Downloads%20folder.");
}

// Without an open live connection nothing is read or written; a stamp that is no file name is
// refused first.
class FreezeReportCommands : public testing::SetUpApp {};

// The stamp that is a valid file name fails on the missing keyboard, and the others fail on the
// name, which shows that the name is checked first.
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
      // The sequence taken before the call limits the log check to entries that this call wrote
      // under corvane::keyboard.
      const auto seq = testing::last_seq();
      const auto reply =
          call(command, "{\"written\":\"15 December 2026\",\"stamp\":" + base::json::Json(c.stamp).dump() + "}");
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.json, c.reply);
      EXPECT_TRUE(testing::entries_since(seq, "corvane::keyboard").empty());
    }
  }
  // None of the eight calls created the Downloads folder.
  EXPECT_FALSE(fs::exists(t.home.path / "Downloads"));
}

// A session that ended before the report could be read: the keyboard is not connected, and nothing
// is written or logged.
TEST_F(FreezeReportCommands, TheSessionEndedBeforeTheReport) {
  sim::SessionRig rig{sim::wireless_pellion(), cvn::transport::KeyboardModel::WirelessPellion, {},
                      sim::SessionRig::Link::Bluetooth};
  // The link is dropped and the rig is left to rest, so the session's thread has ended before the
  // session is installed.
  rig.drop_link();
  (void)rig.rest();  // its thread has ended
  auto& connection = app.state<ConnectionState>();
  {
    // The lock is held only in this block while the session, the Ready status and the device are
    // set, so the commands see a connection that claims to be ready.
    auto c = connection.inner.lock();
    c->session = rig.take_session();
    c->current.status = ConnectionPhase::Ready;
    c->current.device = DeviceInfo{.id = "kb-1", .friendly_name = "Wireless Pellion"};
  }
  for (const char* command : {"save_freeze_report", "send_freeze_report"}) {
    SCOPED_TRACE(command);
    const auto seq = testing::last_seq();
    const auto reply = call(command, R"({"written":"15 December 2026","stamp":"S"})");
    // Even so, both commands answer that the keyboard is not connected.
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, "\"The keyboard is not connected.\"");
    EXPECT_TRUE(testing::entries_since(seq, "corvane::keyboard").empty());
  }
  EXPECT_FALSE(fs::exists(t.home.path / "Downloads"));
  // Resetting the connection state drops the ended session before the rig goes out of scope.
  connection.inner.lock()->reset();
}

}  // namespace
}  // namespace corvane
