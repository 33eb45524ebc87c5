#pragma once
// The framework's plugins and the services they give the application.
//
// Plugins are registered on the Builder in order and initialised by
// Builder::build in that order. Each service is reached through the App once
// its plugin is registered; reaching a service whose plugin was never
// registered is a programming error and stops the program.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

class App;

// A later launch's arguments (program path first) and working directory.
using SecondInstanceFn = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;

struct Plugin {
  std::string name;  // "single-instance", "deep-link", "opener", "dialog", ...
  // Runs during Builder::build, on the main thread, in registration order.
  std::function<std::expected<void, std::string>(App&)> init;
};

namespace plugins {
// "single-instance": a later launch hands its arguments over the session bus to
// the running instance, which calls `on_second` (after giving a one-argument
// link list to the deep-link plugin when `deep_link` is on); the later launch
// then exits 0.
Plugin single_instance(SecondInstanceFn on_second, bool deep_link = true);
Plugin deep_link();         // "deep-link": schemes from the context
Plugin opener();            // "opener"
Plugin dialog();            // "dialog"
Plugin clipboard_manager();  // "clipboard-manager"
Plugin updater();           // "updater": endpoints and key from the context
Plugin autostart();         // "autostart": the login entry starts the executable with no arguments
}  // namespace plugins

// Whether this program file ships as an AppImage; the program's entry says so before anything runs.
void set_appimage_build(bool appimage);
// The AppImage this program runs from ($APPIMAGE), known only for an AppImage build whose program
// file lies under $APPDIR; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> running_appimage();

// Deep links: links the program was started with, and links handed over later.
class DeepLinks {
 public:
  using Handler = std::function<void(std::vector<std::string> urls)>;
  virtual ~DeepLinks() = default;
  // Links of the program's own command line (a single argument in a link scheme).
  virtual std::optional<std::vector<std::string>> get_current() const = 0;
  // Called on the main thread for every link opened while the program runs.
  virtual void on_open_url(Handler handler) = 0;
  // Reads a later launch's argument list: exactly one argument after the
  // program path, in one of the link schemes, is published as an opened link.
  virtual void handle_cli(const std::vector<std::string>& argv) = 0;
  // Registers the schemes with the desktop: the default handler for x-scheme-handler/<scheme> is the
  // installed desktop entry (<prefix>/share/applications/<identifier>.desktop beside the program's
  // <prefix>/bin), else a user entry <identifier>-handler.desktop that starts this program, or the
  // AppImage it runs from.
  [[nodiscard]] virtual std::expected<void, std::string> register_schemes() = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL with the system's default handler.
  [[nodiscard]] virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Shows a file in the file manager.
  [[nodiscard]] virtual std::expected<void, std::string> reveal_item(const std::filesystem::path& path) = 0;
};

// How the system's opener shows a file: the desktop's file manager selects it
// (org.freedesktop.FileManager1.ShowItems on the session bus); without one, `open_url` opens the
// file's folder. Openers standing in for the system's show files the same way.
[[nodiscard]] std::expected<void, std::string> reveal_in_file_manager(
    const std::filesystem::path& path, const std::function<std::expected<void, std::string>(const std::string&)>& open_url);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::string title;
  std::string file_name;  // suggested name
  std::optional<std::filesystem::path> directory;
  std::vector<FileFilter> filters;
  // The window the dialog belongs to ("main"); none: a dialog of its own.
  std::optional<std::string> parent;
};

// Why a dialog gave no path: the dialog failed, or the location chosen is not a local file (the
// text is then the conversion's error, and callers that must say so in their own words can).
struct DialogError {
  DialogError(std::string text, bool not_local = false) : text(std::move(text)), not_local(not_local) {}
  std::string text;
  bool not_local = false;
  bool operator==(const DialogError&) const = default;
};

// What a save dialog gave: the chosen file as a local path, nothing when the user cancelled, or why
// there is no path.
using SaveChoice = std::expected<std::optional<std::filesystem::path>, DialogError>;
// What an open dialog gave: the chosen files as local paths (none when the user cancelled), or why
// there are none.
using OpenChoice = std::expected<std::vector<std::filesystem::path>, DialogError>;

// The local path of a location the desktop gave as a URI ("file:///home/a/b.txt"), or the
// conversion's error text (for "smb://host/share/b.txt", say).
std::expected<std::filesystem::path, std::string> local_path_of(const std::string& uri);
// The local paths of a "text/uri-list" (one URI a line, lines starting with "#" comments), in
// order, each by local_path_of; a URI that is no local file, or whose path is not UTF-8, is left
// out.
std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list);

struct OpenDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  using SaveCallback = std::function<void(SaveChoice)>;
  using OpenCallback = std::function<void(OpenChoice)>;
  virtual ~Dialogs() = default;
  // Shows a native save dialog; the callback runs on the main thread with the
  // choice. Callable from any thread.
  virtual void save_file(SaveDialogOptions options, SaveCallback done) = 0;
  // The same, waiting for the answer. On the main thread it fails at once, since waiting there
  // would stop the loop that runs the dialog.
  virtual SaveChoice blocking_save_file(SaveDialogOptions options) = 0;
  // Open dialog; an empty list when cancelled. Callable from any thread.
  virtual void open_file(OpenDialogOptions options, OpenCallback done) = 0;
  // The same, waiting for the answer; on the main thread it fails at once, since waiting there
  // would stop the loop that runs the dialog.
  OpenChoice blocking_open_file(OpenDialogOptions options);
};

// What the page's open dialog answers: one path, a list when several may be chosen, or null.
struct DialogChoice {};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts text on the desktop clipboard. Callable from any thread.
  [[nodiscard]] virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> read_text() = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual std::expected<void, std::string> enable() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> disable() = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() = 0;
  // The login entry's file (~/.config/autostart/<identifier>.desktop).
  virtual std::filesystem::path entry_path() const = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual const std::vector<std::string>& endpoints() const = 0;
  virtual const std::string& pubkey() const = 0;
};

}  // namespace framework
