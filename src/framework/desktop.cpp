// The desktop layer: the application over GtkApplication and WebKitGTK, driving the core of
// app.cpp.
//
// Start-up: Builder::build registers the GtkApplication on the session bus. A
// later launch finds the name taken, forwards its command line to the running
// instance and ends here with status 0. The first launch initialises the
// plugins in order and creates the configured windows hidden, each with its
// own webview whose pages come from the private scheme. App::run then runs the
// loop; the first (local) command line runs the setup step.
//
// Commands: the page posts {cmd, args} as JSON text to the "corvane" script
// message handler and gets a promise back. Calls are accepted only from
// window "main" while it shows a page of the private scheme; navigation off
// that scheme is refused and handed to the opener.

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/guard.h"
#include "base/log.h"
#include "framework/desktop.h"

namespace framework {

namespace detail {

constexpr std::string_view kLog = "corvane_lib::framework";

namespace {

constexpr const char* kMessageHandler = "corvane";

std::vector<std::string> read_own_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// ---- command path ----------------------------------------------------------

void answer_script_reply(WebKitScriptMessageReply* reply, JSCContext* js, const Response& response) {
  // The page receives one JSON text and settles its promise from it.
  std::string text = fmt::format(R"({{"ok":{},"{}":{}}})", response.ok ? "true" : "false",
                                 response.ok ? "value" : "error", response.json.empty() ? "null" : response.json);
  JSCValue* value = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  static bool first = true;
  if (first) {
    first = false;
    base::debug(kLog, "first command answered");
  }
}

// Reads one page message and answers it or hands it to its row; `invoke` holds the call once made.
void handle_script_message(GtkWindowCore* window, JSCValue* message, const Responder& responder,
                           std::optional<Invoke>& invoke) {
  AppCore& app = *window->app;
  // The message is read by parse_page_message (invoke.h): one parse, its depth limited.
  std::string command;
  Payload payload = base::json::Value{};
  if (char* raw = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr) {
    std::unique_ptr<char, decltype(&g_free)> owned(raw, g_free);
    auto parsed = parse_page_message(raw);
    if (parsed) {
      command = std::move(parsed->command);
      payload = std::move(parsed->payload);
    }
  }
  invoke.emplace(command, std::move(payload), window->label, responder);
  if (command.empty()) {
    invoke->reject("invalid command message");
    return;
  }
  const char* uri = webkit_web_view_get_uri(window->view);
  if (window->label != "main" || uri == nullptr || !is_private_page(app.context, uri)) {
    invoke->reject(fmt::format("Command {} not allowed from this page", command));
    return;
  }
  // Framework operations answer to the allow-list first, whether this build has them or not.
  const CommandRow* row = app.commands.find(command);
  if ((row ? row->acl : command.starts_with("plugin:")) && !app.context.allows(command, window->label)) {
    invoke->reject(fmt::format("Command {} not allowed by ACL", command));
    return;
  }
  if (!row) {
    invoke->reject(fmt::format("Command {} not found", command));
    return;
  }
  run_command(*row, app.handle(), *invoke);
}

void receive_script_message(GtkWindowCore* window, JSCValue* message, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  Responder responder = [reply, js](Response response) {
    on_main([reply, js, response = std::move(response)] {
      answer_script_reply(reply, js, response);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  // Whatever goes wrong, the page gets exactly one answer: a call dropped on the way is rejected by
  // its Invoke; a message that failed before becoming a call is answered here.
  std::optional<Invoke> invoke;
  bool done = base::guarded(kLog, "a command message", [&] { handle_script_message(window, message, responder, invoke); });
  if (!done && !invoke) responder(Response{false, "\"invalid command message\""});
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<GtkWindowCore*>(data);
  GtkDesktop& desktop = gtk_desktop(*window->app);
  if (desktop.clearing_loops == 0) {
    receive_script_message(window, message, reply);
    return TRUE;
  }
  // The loop runs inside clear_web_data: the call waits until the clearing command has returned.
  // A program that is ending by then (a clear ends in a restart) never runs it, nor answers it.
  using Message = std::unique_ptr<JSCValue, decltype(&g_object_unref)>;
  using Reply = std::unique_ptr<WebKitScriptMessageReply, decltype(&webkit_script_message_reply_unref)>;
  desktop.waiting_calls.push_back(
      [window, message = Message(JSC_VALUE(g_object_ref(message)), g_object_unref),
       reply = Reply(webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref)] {
        if (!window->app->exiting) receive_script_message(window, message.get(), reply.get());
      });
  return TRUE;
}

// ---- navigation -------------------------------------------------------------

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<GtkWindowCore*>(data);
  AppCore& app = *window->app;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  bool ours = is_private_page(app.context, uri) || uri.starts_with(std::string(kAssetScheme) + "://") ||
              uri == "about:blank";
  if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Another site never loads into the window: a web or mail link the user
  // followed goes to the system's handler instead; anything else (a dropped
  // file, a script's redirect) is only refused.
  webkit_policy_decision_ignore(decision);
  bool user_gesture = webkit_navigation_action_is_user_gesture(action);
  if (!ours && user_gesture && app.opener && app.context.opener_allows(uri)) {
    if (auto opened = app.opener->open_url(uri); !opened) log_warn(fmt::format("could not open {}: {}", uri, opened.error()));
  } else if (!ours) {
    log_warn(fmt::format("refused to load {}", uri));
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  gboolean handled = FALSE;
  if (!base::guarded(kLog, "a navigation decision", [&] { handled = decide_policy(decision, type, data); })) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return handled;
}

// With the dialog plugin, the page's alert() and confirm() become native message
// dialogs over the window instead of WebKit's boxes drawn inside the page.
gboolean show_script_dialog(WebKitScriptDialog* dialog, gpointer data) {
  auto* window = static_cast<GtkWindowCore*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (!window->app->dialog || (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) {
    return FALSE;
  }
  GtkWidget* message = gtk_message_dialog_new(
      window->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(message), window->app->context.package.name.c_str());
  webkit_script_dialog_ref(dialog);
  g_signal_connect(message, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
                     if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
                     }
                     webkit_script_dialog_close(script_dialog);
                     webkit_script_dialog_unref(script_dialog);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  gtk_widget_show(message);
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  gboolean handled = FALSE;
  base::guarded(kLog, "a script dialog", [&] { handled = show_script_dialog(dialog, data); });
  return handled;
}

// ---- windows ----------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkWindowCore*>(data);
  // Closing the main window ends the program.
  if (window->label == "main") {
    base::guarded(kLog, "closing the window", [&] { window->app->handle().exit(0); });
    return TRUE;
  }
  return FALSE;
}

#ifdef CORVANE_E2E
bool automation_requested(const AppCore& app) {
  for (size_t i = 1; i < app.argv.size(); ++i) {
    if (app.argv[i] == "--automation") return true;
  }
  return false;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  std::lock_guard lock(app->windows_mutex);
  auto it = app->windows.find("main");
  return it == app->windows.end() ? nullptr : static_cast<GtkWindowCore&>(*it->second).view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context.package.program_name.c_str());
  webkit_application_info_set_version(info, 2, 1, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}
#endif

void setup_web_context(AppCore& app) {
  GtkDesktop& desktop = gtk_desktop(app);
  auto data_dir = app.paths->data_dir();
  auto cache_dir = app.paths->cache_dir();
  WebKitWebsiteDataManager* manager = nullptr;
  if (data_dir && cache_dir) {
    manager = webkit_website_data_manager_new("base-data-directory", (*data_dir / "webview").c_str(),
                                              "base-cache-directory", (*cache_dir / "webview").c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  desktop.web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // A small memory cache, for the page's own files: without one, the entry module that the page
  // fetches early (modulepreload) is fetched and decompressed a second time when it runs.
  webkit_web_context_set_cache_model(desktop.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  register_private_schemes(app, desktop.web_context);
#ifdef CORVANE_E2E
  if (automation_requested(app)) {
    webkit_web_context_set_automation_allowed(desktop.web_context, TRUE);
    g_signal_connect(desktop.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
#endif
}

GdkPixbuf* icon_pixbuf(const IconPixels& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The window's first page goes to the web process with the load itself, at its own address, as a
// page given as text is: asked of the private scheme, it would wait for a round trip to this
// process and a main-loop turn per 8 KiB read before the page could start to draw. Its files are
// still asked of the scheme, and so is the page when it loads again.
void load_first_page(GtkWindowCore& window, AppCore& app, const std::string& url) {
  auto served = app.context.assets.serve(url);
  if (!served || served->content_type != "text/html") {
    webkit_web_view_load_uri(window.view, url.c_str());
    return;
  }
  GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
  webkit_web_view_load_bytes(window.view, bytes, "text/html", "UTF-8", url.c_str());
  g_bytes_unref(bytes);
}

std::shared_ptr<WindowCore> create_window(AppCore& app, const WindowConfig& config) {
  GtkDesktop& desktop = gtk_desktop(app);
  auto window = std::make_shared<GtkWindowCore>(config.label, &app);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string allow = app.context.scheme + "://" + app.context.host + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), window.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

#ifdef CORVANE_E2E
  // Test builds only: "echo" answers a message with its own text straight from the signal, the floor
  // the command path's round trip is measured against.
  g_signal_connect(content, "script-message-with-reply-received::echo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     webkit_script_message_reply_return_value(reply, message);
                     return TRUE;
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);

  gboolean automated = config.label == "main" && automation_requested(app);
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", desktop.web_context,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              automated, nullptr));
#else
  window->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", desktop.web_context, "user-content-manager", content, nullptr));
#endif
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(window->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // The page is flat panels, a board and SVG charts. Painted on the CPU it shows its first frame and a
  // pressed key sooner than through WebKit's GL compositor, and the web process goes without the GL
  // stack, which under a software renderer is a third of the program's idle memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
  g_signal_connect(window->view, "script-dialog", G_CALLBACK(on_script_dialog), window.get());
  follow_file_drags(*window);

  window->window = GTK_WINDOW(gtk_application_window_new(desktop.gtk_app));
  gtk_window_set_title(window->window, config.title.c_str());
  gtk_window_set_default_size(window->window, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(window->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window->window, config.resizable);
  gtk_window_set_decorated(window->window, config.decorations);
  if (GdkPixbuf* icon = icon_pixbuf(app.context.window_icon)) {
    gtk_window_set_icon(window->window, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  gtk_widget_show(GTK_WIDGET(window->view));
  load_first_page(*window, app, app.context.page_url(config.page));
  if (config.visible) gtk_widget_show(GTK_WIDGET(window->window));
  return window;
}

// ---- GApplication signals -----------------------------------------------------

int command_line(GApplicationCommandLine* cmdline, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  App handle = app->handle();
  if (g_application_command_line_get_is_remote(cmdline)) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (app->single_instance_deep_link && app->deep_link) app->deep_link->handle_cli(args);
    if (app->on_second) app->on_second(handle, std::move(args), cwd ? cwd : "");
    return 0;
  }
  if (app->setup_done) return 0;
  app->setup_done = true;
  // The application lives until exit() asks otherwise, windows or not.
  g_application_hold(G_APPLICATION(gtk_desktop(*app).gtk_app));
  if (app->setup) {
    std::expected<void, std::string> done;
    try {
      done = app->setup(handle);
    } catch (...) {
      done = std::unexpected(base::current_exception_text());  // a setup that threw failed
    }
    if (!done) base::fatal("Failed to setup app: " + done.error());
  }
  if (app->on_event) app->on_event(handle, RunEvent{RunEvent::Kind::Ready, 0});
  return 0;
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  int status = 0;
  base::guarded(kLog, "a command line", [&] { status = command_line(cmdline, data); });
  return status;
}

gboolean on_unix_signal(gpointer data) {
  base::guarded(kLog, "a signal", [&] { static_cast<AppCore*>(data)->handle().exit(0); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

// ---- the desktop's windows and loop -------------------------------------------------

void GtkWindowCore::apply(Request request, bool on) {
  switch (request) {
    case Request::Show: gtk_widget_show(GTK_WIDGET(window)); break;
    case Request::Hide: gtk_widget_hide(GTK_WIDGET(window)); break;
    case Request::Minimize: gtk_window_iconify(window); break;
    case Request::Unminimize: gtk_window_deiconify(window); break;
    case Request::Focus: gtk_window_present(window); break;
    case Request::Decorations: gtk_window_set_decorated(window, on); break;
    case Request::AlwaysOnTop: gtk_window_set_keep_above(window, on); break;
  }
}

bool GtkWindowCore::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window)); }

std::string GtkWindowCore::uri() const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void GtkWindowCore::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

GtkWindow* gtk_window_of(AppCore& app, std::string_view label) {
  std::lock_guard lock(app.windows_mutex);
  auto it = app.windows.find(label);
  return it == app.windows.end() ? nullptr : static_cast<GtkWindowCore&>(*it->second).window;
}

void GtkDesktop::quit() { g_application_quit(G_APPLICATION(gtk_app)); }

std::expected<void, Error> GtkDesktop::clear_web_data() {
  struct Clearing {
    std::promise<std::expected<void, Error>> done;
    std::atomic<bool> finished{false};
  };
  auto clearing = std::make_shared<Clearing>();
  auto result = clearing->done.get_future();
  on_main([context = web_context, clearing] {
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* source, GAsyncResult* outcome, gpointer data) {
          std::unique_ptr<std::shared_ptr<Clearing>> clearing(static_cast<std::shared_ptr<Clearing>*>(data));
          GError* error = nullptr;
          if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), outcome, &error)) {
            (*clearing)->done.set_value({});
          } else {
            (*clearing)->done.set_value(std::unexpected(Error{error ? error->message : "clearing the webview's data failed"}));
            g_clear_error(&error);
          }
          (*clearing)->finished = true;
        },
        new std::shared_ptr<Clearing>(clearing));
  });
  // On the main thread the answer comes from this loop: run it until then. Page calls wait
  // meanwhile (on_script_message) and are queued behind the command running now.
  if (is_main_thread()) {
    ++clearing_loops;
    while (!clearing->finished) g_main_context_iteration(nullptr, TRUE);
    if (--clearing_loops == 0) {
      for (auto& call : std::exchange(waiting_calls, {})) post_main(std::move(call));
    }
  }
  return result.get();
}

}  // namespace detail

using detail::AppCore;
using detail::gtk_desktop;

int App::run(RunEventFn on_event) {
  core_->on_event = std::move(on_event);
  g_unix_signal_add(SIGTERM, detail::on_unix_signal, core_.get());
  g_unix_signal_add(SIGINT, detail::on_unix_signal, core_.get());
  std::vector<char*> argv;
  for (auto& a : core_->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(gtk_desktop(*core_).gtk_app), static_cast<int>(core_->argv.size()), argv.data());
  core_->loop_ended = true;
  if (core_->exiting) status = core_->exit_code;
  if (core_->on_event) core_->on_event(*this, RunEvent{RunEvent::Kind::Exit, status});
  if (core_->restart_requested) {
    // Leave the bus first so the new process becomes the primary instance.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk_desktop(*core_).gtk_app))) {
      g_application_quit(G_APPLICATION(gtk_desktop(*core_).gtk_app));
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
    const int error = detail::exec_launch_executable(argv.data());
    detail::log_warn(fmt::format("restart failed: {}", g_strerror(error)));
  }
  return status;
}

// ---- Builder ----------------------------------------------------------------------

Builder::Builder() : core_(std::make_unique<AppCore>()) {
  detail::mark_main_thread();
  core_->commands.add(framework_operations());
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::commands(std::vector<CommandRow> rows) {
  core_->commands.add(std::move(rows));
  return *this;
}

Builder& Builder::setup(SetupFn setup) {
  core_->setup = std::move(setup);
  return *this;
}

std::expected<App, Error> Builder::build(AppContext context) {
  std::shared_ptr<AppCore> core(std::move(core_));
  core->self = core;
  core->context = std::move(context);
  core->paths = std::make_unique<PathResolver>(core->context.identifier);
  core->argv = detail::read_own_cmdline();
  if (core->argv.empty()) core->argv.push_back(core->context.package.program_name);
  App app(core);

  // Plugins first: the single-instance plugin decides the application's flags.
  for (auto& plugin : core->plugins) {
    if (!plugin.init) continue;
    if (auto done = plugin.init(app); !done) {
      return std::unexpected(Error{fmt::format("plugin {}: {}", plugin.name, done.error())});
    }
  }

  auto owned_desktop = std::make_unique<detail::GtkDesktop>();
  detail::GtkDesktop& desktop = *owned_desktop;
  core->desktop = std::move(owned_desktop);
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!core->single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  const char* id = g_application_id_is_valid(core->context.identifier.c_str()) ? core->context.identifier.c_str()
                                                                                : nullptr;
  desktop.gtk_app = gtk_application_new(id, flags);
  g_signal_connect(desktop.gtk_app, "command-line", G_CALLBACK(detail::on_command_line), core.get());

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(desktop.gtk_app), nullptr, &error)) {
    // No session bus: run alone rather than not at all.
    detail::log_warn(fmt::format("single instance unavailable: {}", error ? error->message : "unknown error"));
    g_clear_error(&error);
    g_object_unref(desktop.gtk_app);
    desktop.gtk_app = gtk_application_new(id, static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
    g_signal_connect(desktop.gtk_app, "command-line", G_CALLBACK(detail::on_command_line), core.get());
    if (!g_application_register(G_APPLICATION(desktop.gtk_app), nullptr, &error)) {
      Error failed{fmt::format("cannot register the application: {}", error ? error->message : "unknown error")};
      g_clear_error(&error);
      return std::unexpected(failed);
    }
  }
  if (g_application_get_is_remote(G_APPLICATION(desktop.gtk_app))) {
    // A later launch: hand the arguments to the running instance and leave.
    std::vector<char*> argv;
    for (auto& a : core->argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(desktop.gtk_app), static_cast<int>(core->argv.size()), argv.data());
    std::fflush(nullptr);
    std::_Exit(status);
  }

  detail::setup_web_context(*core);
  core->tray = appindicator_host(detail::menu_handler(*core));
  for (const auto& config : core->context.windows) {
    auto window = detail::create_window(*core, config);
    std::lock_guard lock(core->windows_mutex);
    core->windows.emplace(config.label, std::move(window));
  }
  return app;
}

}  // namespace framework
