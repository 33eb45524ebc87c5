// The dispatcher: which names are commands, where each runs, the order its parameters are read in,
// and the texts of every argument failure.

#include <gtest/gtest.h>

#include <set>

#include "app/shell/commands.h"
#include "app/shell/setup.h"
#include "test_app.h"

namespace corvane {
namespace {

using testing::invoke;
using testing::TestApp;

// Not a JSON object, so any command that reads a keyed argument fails on it.
std::vector<uint8_t> bytes_payload() { return {1, 2, 3}; }

// Each accepted name stands beside near misses: one byte short or long, a capital letter, a
// trailing blank, a missing underscore, the empty name.
TEST(Dispatch, SelectsOnlyExactNames) {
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
    // handled is false for every name that is not exactly a command's.
    EXPECT_EQ(reply.handled, c.found);
    if (!c.found) {
      // A refused name leaves the reply untouched.
      EXPECT_TRUE(reply.untouched);
    }
  }
}

// The first parameter of a row that can fail to read (an argument, an optional one or a state).
const framework::ParamSpec* first_fallible(const CommandRow& row) {
  for (const auto& p : row.params)
    if (p.kind == framework::ParamSpec::Kind::Arg || p.kind == framework::ParamSpec::Kind::Optional ||
        p.kind == framework::ParamSpec::Kind::State)
      return &p;
  return nullptr;
}

// Every row must be found by its own name, show that name, and stay off the allow-list.
TEST(Dispatch, TableHoldsTheSixtyCommands) {
  const auto& rows = command_table().rows();
  EXPECT_EQ(rows.size(), 60u);
  std::set<std::string> names;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    names.insert(row.name);
    EXPECT_EQ(find_command(row.name), &row);
    EXPECT_EQ(row.display, row.name);
    EXPECT_FALSE(row.acl) << "only framework operations go through the allow-list";
  }
  // The set drops repeated names, so equal sizes mean no name appears twice.
  EXPECT_EQ(names.size(), rows.size());
}

// Whatever waits on a device, the network, a dialog or the disk stays off the main thread and the
// task pool. Key pictures, which the page asks for a page at a time, wait on the network lane, so
// that no device, dialog or single fetch waits behind them.
TEST(Dispatch, WaitingCommandsRunOnTheBlockingPoolOrTheNetworkLane) {
  // Each command named here must be on exactly this pool.
  const std::pair<const char*, Pool> waiting[] = {
      {"save_logs", Pool::Blocking},          {"connect_device", Pool::Blocking},
      {"vexa_sign_in", Pool::Blocking},       {"get_layout", Pool::Blocking},
      {"get_metadata", Pool::Blocking},       {"get_key_icon", Pool::Network},
      {"flash_check_vexa", Pool::Blocking},   {"flash_prepare_file", Pool::Blocking},
      {"flash_prepare_vexa", Pool::Blocking}, {"flash_prepare_radio", Pool::Blocking},
      {"flash_start", Pool::Blocking},        {"battery_session", Pool::Blocking},
      {"battery_sessions", Pool::Blocking},   {"battery_delete", Pool::Blocking},
      {"battery_export", Pool::Blocking},     {"battery_import", Pool::Blocking},
      {"save_freeze_report", Pool::Blocking}, {"send_freeze_report", Pool::Blocking},
      {"check_for_update", Pool::Blocking},   {"install_update", Pool::Blocking},
  };
  for (const auto& [name, pool] : waiting) {
    SCOPED_TRACE(name);
    const CommandRow* row = find_command(name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->pool, pool);
  }
  // Any Task row must be list_running_apps and any Network row get_key_icon.
  for (const auto& row : command_table().rows()) {
    if (row.pool == Pool::Task) {
      EXPECT_EQ(row.name, "list_running_apps") << "the task pool only does short work";
    }
    if (row.pool == Pool::Network) {
      EXPECT_EQ(row.name, "get_key_icon") << "the network lane only takes the fetches that come in numbers";
    }
  }
}

// With a bytes payload and no state registered, the first parameter that can fail decides the answer.
TEST(Dispatch, ReadsTheFirstParameterFirst) {
  // A TestApp that is never set up, so no state is registered for any command.
  TestApp t(std::nullopt, std::nullopt, /*quiet_feed=*/false);
  for (const auto& row : command_table().rows()) {
    const auto* first = first_fallible(row);
    if (!first) continue;
    SCOPED_TRACE(row.name);
    auto reply = invoke(t.app(), row.name, bytes_payload());
    ASSERT_TRUE(reply.handled);
    // Commands on other pools may answer later; get() below waits for them.
    if (row.pool == Pool::Main) {
      EXPECT_TRUE(reply.answered()) << "a main-thread command answers before the dispatcher returns";
    }
    auto r = reply.get();
    EXPECT_FALSE(r.ok);
    // A state parameter fails as unregistered; an argument, optional or not, fails on the bytes
    // payload. For set_tray, whose first parameter is the key enabled, the text is "invalid args
    // `enabled` for command `set_tray`: command set_tray expected a value for key enabled but the
    // IPC call used a bytes payload".
    std::string expected =
        first->kind == framework::ParamSpec::Kind::State
            ? fmt::format("state `{}` of command `{}` was never registered", first->key, row.name)
            : fmt::format("invalid args `{0}` for command `{1}`: command {1} expected a value for key {0} but the IPC "
                          "call used a bytes payload",
                          first->key, row.name);
    // The failure arrives as a JSON string, so the expected text is dumped the same way.
    EXPECT_EQ(r.json, framework::Json(expected).dump());
  }
}

using Shell = testing::SetUpApp;

// Commands whose parameters cannot fail take any payload.
TEST_F(Shell, CommandsWithoutArgumentsTakeAnyPayload) {
  for (const auto& row : command_table().rows()) {
    // Commands with a parameter that can fail are left out, and so is clear_app_data.
    if (first_fallible(row) || row.name == "clear_app_data") continue;
    SCOPED_TRACE(row.name);
    auto r = invoke(app, row.name, bytes_payload()).get();
    // Only the absence of an argument error is checked; a command may still fail for another
    // reason.
    EXPECT_EQ(r.json.find("invalid args"), std::string::npos) << r.json;
  }
}

TEST_F(Shell, ArgumentErrorTexts) {
  // A wrong value is echoed by its first 200 characters at most (here 10 MB of them, and a text
  // whose 200th character takes two bytes).
  const std::string huge(10 * 1024 * 1024, 'x');
  // 199 one-byte characters then two two-byte characters: the 200th character ends at byte 201, so
  // the echo keeps 201 bytes and does not split that character.
  const std::string wide = std::string(199, 'a') + "\xC3\xA9\xC3\xA9";
  struct Case {
    std::string command;
    std::string args;
    std::string error;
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
      {"set_tray", R"({"enabled":true,"enabled":false})",
       "invalid args `enabled` for command `set_tray`: duplicate field `enabled`"},
      {"set_pinned", R"({"pinned":{"pid":1,"layout_id":"a","pid":2}})",
       "invalid args `pinned` for command `set_pinned`: duplicate field `pid`"},
      {"set_tray", R"({"enabled":")" + huge + R"("})",
       "invalid args `enabled` for command `set_tray`: invalid type: string \"" + huge.substr(0, 200) +
           "\"…, expected a boolean"},
      {"set_tray", R"({"enabled":")" + wide + R"("})",
       "invalid args `enabled` for command `set_tray`: invalid type: string \"" + wide.substr(0, 201) +
           "\"…, expected a boolean"},
      {"set_theme", R"({"theme":")" + huge + R"("})",
       "invalid args `theme` for command `set_theme`: unknown variant `" + huge.substr(0, 200) +
           "…`, expected `light` or `dark`"},
      {"set_tray", R"({"enabled":")" + huge.substr(0, 200) + R"("})",
       "invalid args `enabled` for command `set_tray`: invalid type: string \"" + huge.substr(0, 200) +
           "\", expected a boolean"},
  };
  // The settings before the failed calls, compared with those after them.
  auto before = call("get_settings", "{}");
  // Cases cover a key with the wrong case and an array instead of an object, both read as a
  // missing key, numbers outside u8 or u16, repeated keys, and long values cut at 200 characters
  // with "…" added; a value of exactly 200 characters is echoed without one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.substr(0, 80));
    // Each text has the form "invalid args `key` for command `name`: " followed by the reason.
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, framework::Json(c.error).dump());
  }
  EXPECT_EQ(call("get_settings", "{}"), before) << "a refused command changes nothing";
}

// An argument nested deeper than the reader allows is refused by name, however deep it goes.
TEST_F(Shell, ArgumentsNestedTooDeep) {
  // nested(2) gives "[[]]": depth arrays, each inside the one before.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* command;
    std::string args;
    const char* key;
  };
  // 128 levels are refused for record and pinned alike; the object around layout_id plus 127
  // arrays also makes 128. 20000 levels are refused with the same text.
  const Case cases[] = {
      {"put_heatmap", R"({"layoutId":"a","revisionId":"b","record":)" + nested(128) + "}", "record"},
      {"put_heatmap", R"({"layoutId":"a","revisionId":"b","record":)" + nested(20000) + "}", "record"},
      {"set_pinned", R"({"pinned":)" + nested(128) + "}", "pinned"},
      {"set_pinned", R"({"pinned":{"layout_id":)" + nested(127) + "}}", "pinned"},
      {"flash_prepare_vexa", R"({"source":)" + nested(20000) + "}", "source"},
      // The first argument is read first: a deep part in a later one waits its turn.
      {"put_heatmap", R"({"layoutId":1,"revisionId":"b","record":)" + nested(20000) + "}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.substr(0, 60));
    // In the last case layoutId is a number, so the answer is that key's type error and the deep
    // record is never read.
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    if (c.key)
      EXPECT_EQ(r.json, framework::Json(fmt::format("invalid args `{}` for command `{}`: recursion limit exceeded",
                                                    c.key, c.command)).dump());
    else
      EXPECT_EQ(r.json.find("recursion"), std::string::npos) << r.json;
  }
  // One level less is read as usual (and refused for its type, not its depth).
  auto r = call("set_pinned", R"({"pinned":)" + nested(127) + "}");
  EXPECT_EQ(r.json.find("recursion"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find("invalid args `pinned`"), std::string::npos) << r.json;
}

// Each case must be answered without an argument error, and its reply must contain the fragment.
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
      {"task without its optional key", "flash_start", R"({"deviceId":"usb:0"})", "That keyboard is no longer attached."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.command, c.args);
    EXPECT_NE(r.json.find(c.reply_contains), std::string::npos) << r.json;
    EXPECT_EQ(r.json.find("invalid args"), std::string::npos) << r.json;
  }
}

// Fifty calls are started before any reply is read, so they are outstanding on the task pool
// together.
TEST_F(Shell, TasksAnswerEachCallOnce) {
  std::vector<testing::Reply> replies;
  for (int i = 0; i < 50; ++i) replies.push_back(invoke(app, "list_running_apps", "{}"));
  for (auto& r : replies) {
    // get() waits for each call's own reply; every one succeeds with an empty list.
    auto response = r.get();
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.json, "[]");
  }
}

}  // namespace
}  // namespace corvane
