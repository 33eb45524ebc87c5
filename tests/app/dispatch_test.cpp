// The dispatcher: which names are commands, where each runs, the order its parameters are read in,
// and the texts of every argument failure.

#include <gtest/gtest.h>

#include <set>

#include "app/commands.h"
#include "app/setup.h"
#include "test_app.h"

namespace corvane {
namespace {

using testing::invoke;
using testing::TestApp;

// A payload that is raw bytes rather than JSON: any command that reads a parameter from it fails
// with the "bytes payload" text, whatever the three bytes are.
std::vector<uint8_t> bytes_payload() { return {1, 2, 3}; }

// Lookup is by exact byte match: a changed case, a trailing blank, a prefix or an extension of a
// real name is refused. Each case is labelled by its length or by how it differs.
TEST(Dispatch, SelectsOnlyExactNames) {
  // `found` says whether the dispatcher claims the name as one of its commands.
  struct Case {
    const char* name;
    std::string command;
    bool found;
  } cases[] = {
      {"8 bytes", "get_logs", true},
      {"8 bytes too", "set_tray", true},
      {"24 bytes", "set_smart_layers_enabled", true},
      {"7 bytes", "get_log", false},
      {"capital letter", "Set_tray", false},
      {"trailing blank", "set_tray ", false},
      {"21 bytes", "set_smart_layers_enab", false},
      {"25 bytes", "set_smart_layers_enabled_", false},
      {"missing underscore", "vexa_signout", false},
      {"13 bytes", "vexa_sign_out", true},
      {"empty", "", false},
  };
  TestApp t;  // nothing registered: a refused name must not reach any state
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = invoke(t.app(), c.command, "{}");
    EXPECT_EQ(reply.handled, c.found);
    // Only refused names are checked for leaving state untouched; a claimed name may still fail
    // for lack of state, and that is not asserted here.
    if (!c.found) {
      EXPECT_TRUE(reply.untouched);
    }
  }
}

// Which kind of parameter a command reads first: an IPC argument, a registered state, or nothing
// that can fail.
enum class First { Arg, State, None };

// `task` is true when the command does not run on the main thread. `key` is the argument key or
// the state name the first failure names, and is empty for First::None.
struct Row {
  std::string_view name;
  bool task;
  First first;
  std::string_view key;
};

// Every command, whether it runs as a task, and its first parameter that can fail.
constexpr Row kRows[] = {
    {"get_settings", false, First::State, "settings"},
    {"set_pinned", false, First::Arg, "pinned"},
    {"set_update_check", false, First::Arg, "enabled"},
    {"set_theme", false, First::Arg, "theme"},
    {"set_start_minimized", false, First::Arg, "enabled"},
    {"set_vexa_staging", false, First::Arg, "enabled"},
    {"link_smart_layer", false, First::Arg, "layer"},
    {"set_tray", false, First::Arg, "enabled"},
    {"set_key_type_colors", false, First::Arg, "enabled"},
    {"set_smart_layers_enabled", false, First::Arg, "enabled"},
    {"unlink_smart_layer", false, First::Arg, "app"},
    {"get_startup", false, First::State, "settings"},
    {"set_start_at_login", false, First::Arg, "enabled"},
    {"clear_app_data", false, First::None, ""},
    {"get_logs", false, First::None, ""},
    {"copy_logs", false, First::Arg, "exportedAt"},
    {"save_logs", true, First::Arg, "fileName"},
    {"list_devices", false, First::State, "devices"},
    {"connect_device", true, First::Arg, "id"},
    {"disconnect_device", false, First::None, ""},
    {"get_connection", false, First::State, "state"},
    {"vexa_account", false, First::State, "store"},
    {"vexa_sign_in", true, First::Arg, "phrase"},
    {"vexa_sign_out", false, First::State, "store"},
    {"get_layout", true, First::Arg, "layoutId"},
    {"get_metadata", true, First::State, "cache"},
    {"get_key_icon", true, First::Arg, "icon"},
    {"flash_check_vexa", true, First::State, "cache"},
    {"flash_prepare_file", true, First::Arg, "path"},
    {"flash_prepare_vexa", true, First::Arg, "source"},
    {"flash_prepare_radio", true, First::None, ""},
    {"flash_start", true, First::Arg, "deviceId"},
    {"flash_cancel", false, First::None, ""},
    {"flash_hold", false, First::Arg, "deviceId"},
    {"flash_reset", false, First::None, ""},
    {"get_flash", false, First::State, "run"},
    {"get_radio_offer", false, First::State, "radio"},
    {"last_radio_offer", false, First::State, "radio"},
    {"dismiss_radio_offer", false, First::Arg, "version"},
    {"battery_start", false, First::None, ""},
    {"battery_stop", false, First::None, ""},
    {"battery_live", false, First::State, "recorder"},
    {"battery_session", false, First::Arg, "id"},
    {"battery_sessions", false, First::State, "store"},
    {"battery_delete", false, First::Arg, "id"},
    {"battery_export", true, First::Arg, "id"},
    {"battery_import", true, First::None, ""},
    {"get_heatmap", false, First::Arg, "layoutId"},
    {"put_heatmap", false, First::Arg, "layoutId"},
    {"get_freeze_notice", false, First::State, "freeze"},
    {"save_freeze_report", true, First::Arg, "written"},
    {"send_freeze_report", true, First::Arg, "written"},
    {"app_version", false, First::None, ""},
    {"check_for_update", true, First::None, ""},
    {"get_pending_update", false, First::State, "pending"},
    {"install_update", true, First::State, "pending"},
    {"take_flash_link", false, First::State, "pending"},
    {"list_apps", false, First::State, "apps"},
    {"list_running_apps", true, First::State, "apps"},
    {"get_active_app", false, First::State, "apps"},
};

// kRows and the real command table must agree in size, in each name, and in whether each command
// runs off the main thread.
TEST(Dispatch, TableHoldsTheSixtyCommandsWithTheirThreads) {
  ASSERT_EQ(std::size(kRows), 60u);
  EXPECT_EQ(command_table().size(), 60u);
  // The set catches duplicate rows: two rows with one name would leave it below 60 although the
  // array holds 60.
  std::set<std::string_view> names;
  size_t tasks = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    names.insert(row.name);
    const Command* c = find_command(row.name);
    ASSERT_NE(c, nullptr);
    // Any Runs value other than Main counts as a task.
    EXPECT_EQ(c->runs != Runs::Main, row.task);
    tasks += row.task;
  }
  EXPECT_EQ(names.size(), 60u);
  // Eighteen rows have `task` set, from save_logs through list_running_apps.
  EXPECT_EQ(tasks, 18u);
}

// With a bytes payload and no state registered, the first parameter that can fail decides the answer.
TEST(Dispatch, ReadsTheFirstParameterFirst) {
  // TestApp without setup() registers no state, so State rows fail on the missing state before
  // anything else.
  TestApp t;
  for (const auto& row : kRows) {
    // First::None rows have nothing that can fail, so the bytes payload proves nothing for them.
    if (row.first == First::None) continue;
    SCOPED_TRACE(row.name);
    auto reply = invoke(t.app(), std::string(row.name), bytes_payload());
    ASSERT_TRUE(reply.handled);
    // A task may answer after the dispatcher returns; reply.get() below waits for it either way.
    if (!row.task) {
      EXPECT_TRUE(reply.answered()) << "a main-thread command answers before the dispatcher returns";
    }
    auto r = reply.get();
    EXPECT_FALSE(r.ok);
    // For example, set_tray gives "invalid args `enabled` for command `set_tray`: command set_tray
    // expected a value for key enabled but the IPC call used a bytes payload". {0} and {1} are
    // each used twice.
    std::string expected =
        row.first == First::Arg
            ? fmt::format("invalid args `{0}` for command `{1}`: command {1} expected a value for key {0} but the IPC "
                          "call used a bytes payload",
                          row.key, row.name)
            : fmt::format("state `{}` of command `{}` was never registered", row.key, row.name);
    // The error travels as a JSON string, so the expected text is compared in its quoted, escaped
    // form.
    EXPECT_EQ(r.json, framework::Json(expected).dump());
  }
}

// Runs setup() on the app, so every state is registered and the failures left to see come from
// arguments.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup(app)); }
  // Blocks on the reply, so a task command has finished before `call` returns.
  framework::Response call(std::string command, std::string_view args) { return invoke(app, command, args).get(); }

  // `t` is declared before `app` because members are initialised in declaration order and `app` is
  // taken from `t`.
  TestApp t;
  framework::App app = t.app();
};

// Commands whose parameters cannot fail take any payload.
TEST_F(Shell, CommandsWithoutArgumentsTakeAnyPayload) {
  for (const auto& row : kRows) {
    // Only the None rows are called, leaving out clear_app_data. A reply may still fail for other
    // reasons; what is checked is only that it carries no argument error.
    if (row.first != First::None || row.name == "clear_app_data") continue;
    SCOPED_TRACE(row.name);
    auto r = invoke(app, std::string(row.name), bytes_payload()).get();
    EXPECT_EQ(r.json.find("invalid args"), std::string::npos) << r.json;
  }
}

// Keys are case-sensitive ("Enabled"), and a JSON array counts as a missing key. Strings and
// integers are not coerced to booleans. Integers out of range fail for u8 (300, -1) and for u16
// inside a nested record (70000). With layer 2 given and app missing, the error names `app`, the
// next parameter in reading order.
TEST_F(Shell, ArgumentErrorTexts) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"set_tray", R"({})",
       "invalid args `enabled` for command `set_tray`: command set_tray missing required key enabled"},
      {"set_tray", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_tray`: invalid type: string \"true\", expected a boolean"},
      {"set_tray", R"({"Enabled":true})",
       "invalid args `enabled` for command `set_tray`: command set_tray missing required key enabled"},
      {"set_tray", R"([true])",
       "invalid args `enabled` for command `set_tray`: command set_tray missing required key enabled"},
      {"battery_delete", R"({"id":7})",
       "invalid args `id` for command `battery_delete`: invalid type: integer `7`, expected a string"},
      {"battery_delete", R"({})",
       "invalid args `id` for command `battery_delete`: command battery_delete missing required key id"},
      {"link_smart_layer", R"({"layer":300,"app":"a"})",
       "invalid args `layer` for command `link_smart_layer`: invalid value: integer `300`, expected u8"},
      {"link_smart_layer", R"({"layer":-1,"app":"a"})",
       "invalid args `layer` for command `link_smart_layer`: invalid value: integer `-1`, expected u8"},
      {"link_smart_layer", R"({"layer":2})",
       "invalid args `app` for command `link_smart_layer`: command link_smart_layer missing required key app"},
      {"flash_start", R"({})",
       "invalid args `deviceId` for command `flash_start`: command flash_start missing required key deviceId"},
      {"get_heatmap", R"({})",
       "invalid args `layoutId` for command `get_heatmap`: command get_heatmap missing required key layoutId"},
      {"set_theme", R"({"theme":"blue"})",
       "invalid args `theme` for command `set_theme`: unknown variant `blue`, expected `light` or `dark`"},
      {"set_pinned", R"({"pinned":{"pid":70000}})",
       "invalid args `pinned` for command `set_pinned`: invalid value: integer `70000`, expected u16"},
      {"set_update_check", R"({"enabled":1})",
       "invalid args `enabled` for command `set_update_check`: invalid type: integer `1`, expected a boolean"},
  };
  // The settings read before the refusals are compared with those read after, to show that no
  // refused call wrote anything.
  auto before = call("get_settings", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, framework::Json(c.error).dump());
  }
  EXPECT_EQ(call("get_settings", "{}"), before) << "a refused command changes nothing";
}

// 255 is the largest u8 and is accepted. Unknown keys are ignored. A missing optional record
// becomes null, and a null optional text is left out of the stored link. flash_start without its
// optional key gets past argument reading into the command itself, which answers "not available in
// this build".
TEST_F(Shell, AcceptedArguments) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* reply_contains;
  } cases[] = {
      {"largest layer", "link_smart_layer", R"({"layer":255,"app":"org.gnome.Terminal"})",
       R"("links":[{"layer":255,"app":"org.gnome.Terminal"}])"},
      {"extra keys ignored", "set_tray", R"({"enabled":false,"x":1})", R"("tray":false)"},
      {"optional record missing", "set_pinned", R"({})", R"("pinned":null)"},
      {"optional text null", "link_smart_layer", R"({"layer":1,"app":"b","name":null})", R"({"layer":1,"app":"b"})"},
      {"task without its optional key", "flash_start", R"({"deviceId":"usb:0"})", "not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.command, c.args);
    EXPECT_NE(r.json.find(c.reply_contains), std::string::npos) << r.json;
    EXPECT_EQ(r.json.find("invalid args"), std::string::npos) << r.json;
  }
}

TEST_F(Shell, TasksAnswerEachCallOnce) {
  std::vector<testing::Reply> replies;
  // All 50 calls are issued before any reply is awaited, so many task calls are outstanding at
  // once; each must still get its own answer.
  for (int i = 0; i < 50; ++i) replies.push_back(invoke(app, "list_running_apps", "{}"));
  for (auto& r : replies) {
    auto response = r.get();
    EXPECT_TRUE(response.ok);
    // No running apps are reported in this test environment, so each answer is the empty list.
    EXPECT_EQ(response.json, "[]");
  }
}

}  // namespace
}  // namespace corvane
