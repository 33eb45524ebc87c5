// The desktop's dialogs (native file choosers) and clipboard, and their plugins.

#include <future>

#include <fmt/format.h>

#include "base/guard.h"
#include "framework/desktop.h"

namespace framework {

namespace detail {

namespace {

// ---- dialogs ------------------------------------------------------------------------------

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  // Each FileFilter becomes one GTK filter whose patterns are "*." plus each extension. For
  // example, a filter with extensions {"png", "jpg"} matches "*.png" and "*.jpg".
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Null when no window is labelled "main". The native chooser then opens without a parent window.
GtkWindow* main_window(AppCore& app) { return gtk_window_of(app, "main"); }

// A save dialog's response as a choice: accepted gives the chosen location as a local path.
SaveChoice save_choice(GtkFileChooser* chooser, gint response) {
  // Cancelling or closing the dialog is no choice (an empty optional), not an error. Any response
  // other than accept is reported as a failure that includes the response number.
  if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) return std::nullopt;
  if (response != GTK_RESPONSE_ACCEPT) return std::unexpected(fmt::format("the save dialog failed (response {})", response));
  gchar* uri = gtk_file_chooser_get_uri(chooser);
  if (uri == nullptr) return std::unexpected(std::string("the save dialog gave no location"));
  std::string text = uri;
  g_free(uri);
  auto path = local_path_of(text);
  // A location that is not a local file fails as a DialogError with its flag set, unlike the
  // plain-string failures above.
  if (!path) return std::unexpected(DialogError{path.error(), true});
  return std::optional<std::filesystem::path>(std::move(*path));
}

// An open dialog's response as a choice: accepted gives every chosen location as a local path;
// one that is no local file makes the whole answer a failure (its files cannot be read here).
OpenChoice open_choice(GtkFileChooser* chooser, gint response) {
  // Cancel and close give an empty list of paths.
  if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) return {};
  if (response != GTK_RESPONSE_ACCEPT) return std::unexpected(fmt::format("the open dialog failed (response {})", response));
  std::vector<std::filesystem::path> chosen;
  std::optional<DialogError> failure;
  GSList* uris = gtk_file_chooser_get_uris(chooser);
  // The loop stops at the first location that is not local. The URI list is still freed below
  // before the failure is returned.
  for (GSList* n = uris; n != nullptr && !failure; n = n->next) {
    auto path = local_path_of(static_cast<char*>(n->data));
    if (path) chosen.push_back(std::move(*path));
    else failure = DialogError{path.error(), true};
  }
  g_slist_free_full(uris, g_free);
  if (failure) return std::unexpected(std::move(*failure));
  return chosen;
}

class DialogsImplementation : public Dialogs {
 public:
  explicit DialogsImplementation(AppCore& app) : app_(app) {}

  void save_file(SaveDialogOptions options, SaveCallback done) override {
    // All GTK work happens inside on_main. The options and the callback are moved into the task,
    // so they outlive this call.
    on_main([this, options = std::move(options), done = std::move(done)] {
      GtkWindow* parent = options.parent ? gtk_window_of(app_, *options.parent) : nullptr;
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), parent,
                                                                 GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      if (dialog == nullptr) {
        done(std::unexpected(std::string("the save dialog could not be created")));
        return;
      }
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (options.directory) gtk_file_chooser_set_current_folder(chooser, options.directory->c_str());
      if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
      add_filters(chooser, options.filters);
      // The callback is copied to the heap because the signal's user data must outlive this task.
      // The response handler adopts it into a unique_ptr, so it is deleted once the answer has
      // been given.
      auto* callback = new SaveCallback(done);
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<SaveCallback> cb(static_cast<SaveCallback*>(data));
                         // The guard keeps an exception thrown by the caller's callback from
                         // escaping into the GTK signal emission.
                         base::guarded("corvane_lib::framework", "the save dialog's answer",
                                       [&] { (*cb)(save_choice(GTK_FILE_CHOOSER(d), response)); });
                         // Drops the reference returned by gtk_file_chooser_native_new once the
                         // answer has been handed on.
                         g_object_unref(d);
                       }),
                       callback);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  }

  // Blocks a worker thread on a future until the main loop has run the dialog's response handler.
  SaveChoice blocking_save_file(SaveDialogOptions options) override {
    if (is_main_thread()) {
      // Waiting here would stop the loop that runs the dialog.
      return std::unexpected(std::string("a save dialog cannot be awaited on the main thread"));
    }
    auto promise = std::make_shared<std::promise<SaveChoice>>();
    auto result = promise->get_future();
    // The promise sits behind a shared_ptr because save_file copies the callback (new
    // SaveCallback(done)), which requires a copyable capture, and std::promise can only be moved.
    save_file(std::move(options), [promise](SaveChoice chosen) { promise->set_value(std::move(chosen)); });
    return result.get();
  }

  void open_file(OpenDialogOptions options, OpenCallback done) override {
    on_main([this, options = std::move(options), done = std::move(done)] {
      // The parent is always the "main" window. When a directory is set, the chooser selects
      // folders instead of files.
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          options.title.c_str(), main_window(app_),
          options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      if (dialog == nullptr) {
        done(std::unexpected(std::string("the open dialog could not be created")));
        return;
      }
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      // Locations the desktop only reaches as URIs may be chosen too: they answer as not local.
      gtk_file_chooser_set_local_only(chooser, FALSE);
      // With multiple off, the answer holds at most the one chosen location.
      gtk_file_chooser_set_select_multiple(chooser, options.multiple);
      add_filters(chooser, options.filters);
      auto* callback = new OpenCallback(done);
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<OpenCallback> cb(static_cast<OpenCallback*>(data));
                         base::guarded("corvane_lib::framework", "the open dialog's answer",
                                       [&] { (*cb)(open_choice(GTK_FILE_CHOOSER(d), response)); });
                         g_object_unref(d);
                       }),
                       callback);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  }

 private:
  // The AppCore must outlive this object, because queued main-thread tasks capture `this` and
  // reach the app through this reference.
  AppCore& app_;
};

// ---- clipboard -------------------------------------------------------------------------------

class ClipboardImplementation : public Clipboard {
 public:
  std::expected<void, std::string> write_text(const std::string& text) override {
    // run_on_main_and_wait returns only after the task has run, so capturing `text` by reference
    // stays valid for the whole task.
    return run_on_main_and_wait([&]() -> std::expected<void, std::string> {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (clipboard == nullptr) return std::unexpected(std::string("no clipboard available"));
      // The explicit length is the string's size, so the whole std::string is passed, including
      // any NUL bytes. gtk_clipboard_store then asks a clipboard manager, if one runs, to keep the
      // text after the program exits.
      gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
      gtk_clipboard_store(clipboard);
      return {};
    });
  }

  std::expected<std::string, std::string> read_text() override {
    return run_on_main_and_wait([&]() -> std::expected<std::string, std::string> {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (clipboard == nullptr) return std::unexpected(std::string("no clipboard available"));
      // Waits, running the main loop, until the clipboard owner answers. A null answer (no text
      // available) is returned as an empty string rather than as an error.
      gchar* text = gtk_clipboard_wait_for_text(clipboard);
      if (text == nullptr) return std::string();
      std::string out(text);
      g_free(text);
      return out;
    });
  }
};

}  // namespace

// Each call makes a new dialogs object bound to `app`.
std::unique_ptr<Dialogs> make_dialogs(AppCore& app) { return std::make_unique<DialogsImplementation>(app); }
std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<ClipboardImplementation>(); }

}  // namespace detail

namespace plugins {

Plugin dialog() {
  // Installing the plugin replaces the core's dialog member with a new instance tied to that same
  // core. It never fails.
  return Plugin{"dialog", [](App& app) -> std::expected<void, std::string> {
                  auto& c = detail::AppAccess::core(app);
                  c.dialog = detail::make_dialogs(c);
                  return {};
                }};
}

Plugin clipboard_manager() {
  return Plugin{"clipboard-manager", [](App& app) -> std::expected<void, std::string> {
                  // Replaces any clipboard already set on the core. Installing the plugin never
                  // fails.
                  detail::AppAccess::core(app).clipboard = detail::make_clipboard();
                  return {};
                }};
}

}  // namespace plugins

}  // namespace framework
