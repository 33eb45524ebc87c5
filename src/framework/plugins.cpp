// The framework's plugins that need no display: single instance, deep links, opener, self-update
// settings and start at login (the dialogs and the clipboard: dialogs.cpp).

#include <gio/gdesktopappinfo.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <fstream>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/guard.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "framework/internal.h"
#include "framework/links.h"

namespace framework {

namespace detail {

namespace {

// The desktop-entry Exec value that starts `path`: the path in double quotes with each ", `, $ and
// backslash escaped by a backslash and each % doubled (Exec's own rules), then written as a key-file
// string (each backslash doubled, a line break, tab or carriage return by its escape).
std::string quote_exec(const std::string& path) {
  // Example: /opt/a$b/x%y first becomes "/opt/a\$b/x%%y" with Exec's rules, and then
  // "/opt/a\\$b/x%%y" once the key-file escaping doubles the backslash.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    // The percent sign is written again after itself, so a literal % in the path is never read as
    // a field code such as %u.
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Gives the system's message followed by the error number.
std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// ---- deep links ------------------------------------------------------------------

class DeepLinksImplementation : public DeepLinks {
 public:
  // Only the process's own command line is read here; current_ stays empty when it holds no link.
  explicit DeepLinksImplementation(AppCore& app) : app_(app) {
    if (auto link = link_of(app.argv)) current_ = std::vector<std::string>{*link};
  }

  // Returns a copy taken under the lock, so a concurrent handle_cli never changes the caller's
  // value.
  std::optional<std::vector<std::string>> get_current() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void on_open_url(Handler handler) override {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }

  // An argument list without a link leaves current_ and the handlers alone.
  void handle_cli(const std::vector<std::string>& argv) override {
    auto link = link_of(argv);
    if (!link) return;
    std::vector<Handler> handlers;
    {
      std::lock_guard lock(mutex_);
      current_ = std::vector<std::string>{*link};
      // The handlers are copied under the lock and called after it is released, so a handler that
      // registers another handler does not deadlock.
      handlers = handlers_;
    }
    log_info(fmt::format("deep link opened: {}", *link));
    for (auto& handler : handlers) {
      // Each handler is posted separately with its own copy of the link and runs later on the main
      // thread, not before this call returns.
      on_main([handler, link = *link] { handler({link}); });
    }
  }

  // Installed (the program in <prefix>/bin with <prefix>/share/applications/<id>.desktop beside
  // it), that entry becomes the handler; otherwise (a build tree, an AppImage) a user entry
  // <id>-handler.desktop that starts this program.
  std::expected<void, std::string> register_schemes() override {
    std::filesystem::path file;
    // The installed entry is preferred, and a user entry is written only when none is found.
    if (auto installed = installed_entry()) {
      file = *installed;
    } else {
      auto written = write_user_entry();
      if (!written) return std::unexpected(written.error());
      file = *written;
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (info == nullptr) return std::unexpected(fmt::format("cannot read {}", file.string()));
    std::string failure;
    // A failure on one scheme does not stop the others; only the last error's text is kept and
    // returned after every scheme has been tried.
    for (const auto& scheme : app_.context.deep_link_schemes) {
      GError* error = nullptr;
      std::string type = "x-scheme-handler/" + scheme;
      if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
        failure = error ? error->message : "cannot set the default handler";
        g_clear_error(&error);
      }
    }
    // The info object is released whether or not a scheme failed.
    g_object_unref(info);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  }

 private:
  std::optional<std::string> link_of(const std::vector<std::string>& argv) const {
    return link_argument(argv, app_.context.deep_link_schemes);
  }

  std::optional<std::filesystem::path> installed_entry() const {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // From an AppImage the program file is the image, never an installed one.
    if (ec || launch_executable() != exe || exe.parent_path().filename() != "bin") return std::nullopt;
    // Example: /usr/bin/app gives /usr/share/applications/<identifier>.desktop.
    auto entry = exe.parent_path().parent_path() / "share" / "applications" / (app_.context.identifier + ".desktop");
    if (!std::filesystem::is_regular_file(entry, ec)) return std::nullopt;
    return entry;
  }

  std::expected<std::filesystem::path, std::string> write_user_entry() const {
    auto data = app_.paths->local_data_dir();
    if (!data) return std::unexpected(data.error().text());
    std::filesystem::path dir = *data / "applications";
    std::filesystem::path file = dir / (app_.context.identifier + "-handler.desktop");
    std::string mime;
    // Schemes "a" and "b" give "x-scheme-handler/a;x-scheme-handler/b;". The %u in Exec passes the
    // link as one argument, which link_of reads in the launch that follows.
    for (const auto& scheme : app_.context.deep_link_schemes) mime += "x-scheme-handler/" + scheme + ";";
    std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\n"
        "MimeType={}\n",
        app_.context.package.name, quote_exec(launch_executable().string()), mime);
    std::error_code ec;
    // create_directories reports no error for a folder that already exists.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(io_text(ec));
    // The desktop's index reads the old entry or the new one, never half of one.
    auto written = base::atomic_write(file, entry);
    if (!written) return std::unexpected(written.error().text());
    return file;
  }

  AppCore& app_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
  std::vector<Handler> handlers_;
};

// ---- opener --------------------------------------------------------------------------

class OpenerImplementation : public Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    // The lambda captures url by reference; this holds because the call waits until the lambda has
    // finished.
    return run_on_main_and_wait([&]() -> std::expected<void, std::string> {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "cannot open";
        g_clear_error(&error);
        return std::unexpected(text);
      }
      return {};
    });
  }

  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override {
    // The fallback that opens the folder also goes through open_url and so runs on the main
    // thread.
    return reveal_in_file_manager(path, [this](const std::string& url) { return open_url(url); });
  }
};

// ---- start at login ------------------------------------------------------------------------

class AutostartImplementation : public Autostart {
 public:
  explicit AutostartImplementation(AppCore& app) : app_(app) {}

  std::expected<void, std::string> enable() override {
    // The path is resolved on each call, so a changed XDG_CONFIG_HOME applies to enable, disable
    // and is_enabled alike.
    auto path = entry();
    if (!path) return std::unexpected(path.error());
    std::string exe = launch_executable().string();
    // Exec has no field code, so a login start gets no arguments.
    std::string entry_text = fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nComment={}\nExec={}\nIcon={}\n"
        "Terminal=false\nX-GNOME-Autostart-enabled=true\n",
        app_.context.package.name, app_.context.package.description, quote_exec(exe), app_.context.identifier);
    // A login session reading the folder sees the old entry or the new one, never half of one.
    auto written = base::atomic_write(*path, entry_text);
    if (!written) return std::unexpected(written.error().text());
    return {};
  }

  std::expected<void, std::string> disable() override {
    auto path = entry();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // Removing a file that does not exist returns false without an error, so disabling twice
    // succeeds.
    std::filesystem::remove(*path, ec);
    if (ec) return std::unexpected(io_text(ec));
    return {};
  }

  std::expected<bool, std::string> is_enabled() override {
    auto path = entry();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // Only the file's presence counts, not its X-GNOME-Autostart-enabled value.
    bool exists = std::filesystem::exists(*path, ec);
    if (ec) return std::unexpected(io_text(ec));
    return exists;
  }

  // Any resolution error becomes an empty path.
  std::filesystem::path entry_path() const override { return entry().value_or(std::filesystem::path()); }

 private:
  std::expected<std::filesystem::path, std::string> entry() const {
    auto config = app_.paths->user_config_dir();
    if (!config) return std::unexpected(config.error().text());
    return *config / "autostart" / (app_.context.identifier + ".desktop");
  }

  AppCore& app_;
};

class UpdaterImplementation : public Updater {
 public:
  explicit UpdaterImplementation(const UpdaterConfig& config) : config_(config) {}
  const std::vector<std::string>& endpoints() const override { return config_.endpoints; }
  const std::string& pubkey() const override { return config_.pubkey; }

 private:
  UpdaterConfig config_;
};

}  // namespace

namespace {

// The program file as it was when the process started, read before anything else runs: once an
// update has replaced the file, /proc/self/exe names the old, deleted one.
std::filesystem::path program_file_at_start() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the link's own name is kept, and the program is then started
  // through /proc/self/exe.
  return ec ? std::filesystem::path("/proc/self/exe") : exe;
}
const std::filesystem::path started_program_file = program_file_at_start();

// Stays false until set_appimage_build runs, so until then launch_executable always gives the
// started program file.
std::atomic<bool> appimage_build{false};

}  // namespace

std::optional<std::filesystem::path> appimage_in_use(bool appimage, const char* image, const char* appdir,
                                                     const std::filesystem::path& program) {
  // An AppImage build, a non-empty APPIMAGE and a non-empty APPDIR are all required.
  if (!appimage || image == nullptr || *image == '\0' || appdir == nullptr || *appdir == '\0') return std::nullopt;
  std::error_code ec;
  // Example: APPDIR=/tmp/.mount_x and program /tmp/.mount_x/usr/bin/app give "usr/bin/app", so the
  // image is returned; program /usr/bin/app gives "../../usr/bin/app", and a program equal to the
  // mount gives ".", so both give none.
  const auto mount = std::filesystem::weakly_canonical(appdir, ec);
  if (ec || !mount.is_absolute()) return std::nullopt;
  const auto inside = program.lexically_relative(mount);
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
  return std::filesystem::path(image);
}

std::filesystem::path launch_executable() {
  return running_appimage().value_or(started_program_file);
}

// execv returns only when it fails; errno then holds the reason.
int exec_launch_executable(char* const* argv) {
  ::execv(launch_executable().c_str(), argv);
  return errno;
}

std::unique_ptr<DeepLinks> make_deep_links(AppCore& app) { return std::make_unique<DeepLinksImplementation>(app); }
std::unique_ptr<Opener> make_opener(AppCore&) { return std::make_unique<OpenerImplementation>(); }
std::unique_ptr<Autostart> make_autostart(AppCore& app) { return std::make_unique<AutostartImplementation>(app); }
std::unique_ptr<Updater> make_updater(AppCore& app) {
  // The updater keeps its own copy of the context's settings.
  return std::make_unique<UpdaterImplementation>(app.context.updater);
}

}  // namespace detail

void set_appimage_build(bool appimage) { detail::appimage_build = appimage; }

std::optional<std::filesystem::path> running_appimage() {
  // The environment is read again on every call.
  return detail::appimage_in_use(detail::appimage_build, std::getenv("APPIMAGE"), std::getenv("APPDIR"),
                                 detail::started_program_file);
}

std::expected<std::filesystem::path, std::string> local_path_of(const std::string& uri) {
  GError* error = nullptr;
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, &error);
  std::string host_name = host ? host : "";
  g_free(host);
  if (path == nullptr) {
    std::string text = error ? error->message : fmt::format("{} is not a local file", uri);
    g_clear_error(&error);
    return std::unexpected(text);
  }
  std::filesystem::path out(path);
  g_free(path);
  // A file on another machine ("file://server/x") has a path, but not one of this machine.
  if (!host_name.empty() && host_name != "localhost") return std::unexpected(fmt::format("{} is not a local file", uri));
  return out;
}

std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  // The temporary string lives until the end of the statement, long enough for the call to read
  // it.
  gchar** uris = g_uri_list_extract_uris(std::string(uri_list).c_str());
  for (gchar** uri = uris; uri && *uri; ++uri) {
    auto path = local_path_of(*uri);
    // A path that is not valid UTF-8 is dropped without any error.
    if (path && base::utf8_valid(path->string())) paths.push_back(path->string());
  }
  g_strfreev(uris);
  return paths;
}

std::expected<void, std::string> reveal_in_file_manager(
    const std::filesystem::path& path, const std::function<std::expected<void, std::string>(const std::string&)>& open_url) {
  std::error_code ec;
  // An error while checking is reported the same way as a missing file.
  if (!std::filesystem::exists(path, ec)) return std::unexpected(fmt::format("{} does not exist", path.string()));
  // The file manager's own interface selects the file; without one, open its folder.
  GError* error = nullptr;
  // Without a session bus the folder fallback below is used; the error is cleared there on every
  // path that reaches it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri ? uri : "");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_free(uri);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  g_clear_error(&error);
  gchar* folder = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
  std::string folder_uri = folder ? folder : "";
  g_free(folder);
  return open_url(folder_uri);
}

OpenChoice Dialogs::blocking_open_file(OpenDialogOptions options) {
  if (is_main_thread()) {
    // Waiting here would stop the loop that runs the dialog.
    return std::unexpected(std::string("an open dialog cannot be awaited on the main thread"));
  }
  // The callback owns a share of the promise, so it stays alive even though the callback runs
  // later on the main thread; result.get blocks until the callback sets it.
  auto promise = std::make_shared<std::promise<OpenChoice>>();
  auto result = promise->get_future();
  open_file(std::move(options), [promise](OpenChoice chosen) { promise->set_value(std::move(chosen)); });
  return result.get();
}

// ---- plugin registrations ---------------------------------------------------------------------

namespace {
detail::AppCore& core(App& app) { return detail::AppAccess::core(app); }
}  // namespace

namespace plugins {

Plugin single_instance(SecondInstanceFn on_second, bool deep_link) {
  // This only records settings on the core, and on_second is moved into the init function.
  return Plugin{"single-instance", [on_second = std::move(on_second), deep_link](App& app) -> std::expected<void, std::string> {
                  auto& c = core(app);
                  c.single_instance = true;
                  c.single_instance_deep_link = deep_link;
                  c.on_second = on_second;
                  return {};
                }};
}

Plugin deep_link() {
  return Plugin{"deep-link", [](App& app) -> std::expected<void, std::string> {
                  auto& c = core(app);
                  // Running the init again replaces the service it made before.
                  c.deep_link = detail::make_deep_links(c);
                  return {};
                }};
}

Plugin opener() {
  return Plugin{"opener", [](App& app) -> std::expected<void, std::string> {
                  auto& c = core(app);
                  c.opener = detail::make_opener(c);
                  return {};
                }};
}

Plugin updater() {
  return Plugin{"updater", [](App& app) -> std::expected<void, std::string> {
                  auto& c = core(app);
                  c.updater = detail::make_updater(c);
                  return {};
                }};
}

Plugin autostart() {
  return Plugin{"autostart", [](App& app) -> std::expected<void, std::string> {
                  auto& c = core(app);
                  c.autostart = detail::make_autostart(c);
                  return {};
                }};
}

}  // namespace plugins

}  // namespace framework
