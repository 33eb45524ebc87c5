#pragma once
// The desktop layer's own pieces, shared between its source files: the GTK loop and the webview
// windows behind the application's core (internal.h). Not part of the framework's interface.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/internal.h"

namespace framework::detail {

// A GTK window holding one webview.
struct GtkWindowCore final : WindowCore {
  using WindowCore::WindowCore;

  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;

  // Files dragged from another program over the web view (file_drag.cpp): the drag being followed,
  // a reference held, and the last one finished, whose late data is still ours.
  struct FileDrag {
    GdkDragContext* context = nullptr;
    GdkDragContext* finished = nullptr;
    bool entered = false;    // "drag-enter" sent: the paths are known
    bool dropping = false;   // dropped; the paths asked for the drop are on their way
    unsigned leaving = 0;    // the number of a leave that waits for the loop to idle (0: none)
    std::vector<std::string> paths;
  } drag;

  void apply(Request request, bool on) override;
  bool visible() const override;
  std::string uri() const override;
  void run_script(const std::string& script) override;
};

// The GtkApplication and the web context its windows share.
struct GtkDesktop final : Desktop {
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  // While clear_web_data runs the loop itself (main thread), page calls that arrive wait here, in
  // order: they run once the command that cleared has returned, so none runs in the middle of it.
  int clearing_loops = 0;
  std::vector<Task> waiting_calls;

  void quit() override;
  [[nodiscard]] std::expected<void, Error> clear_web_data() override;
};

// The desktop under an application built by Builder (never a headless one).
inline GtkDesktop& gtk_desktop(AppCore& app) { return static_cast<GtkDesktop&>(*app.desktop); }
// The GTK window labelled `label`, or null.
GtkWindow* gtk_window_of(AppCore& app, std::string_view label);

// The desktop's dialogs and clipboard.
std::unique_ptr<Dialogs> make_dialogs(AppCore& app);
std::unique_ptr<Clipboard> make_clipboard();

// The scheme of local files inside the asset scope, such as desktop applications' icons.
inline constexpr const char* kAssetScheme = "corvane-asset";

// Serves the pages of the application's scheme and the local files of corvane-asset to the
// windows of `context` (private_scheme.cpp).
void register_private_schemes(AppCore& app, WebKitWebContext* context);

// Hands drags of files from other programs over the window's web view to its page as drag events,
// and keeps them from WebKit (file_drag.cpp).
void follow_file_drags(GtkWindowCore& window);

// The page script that defines the global bridge object.
const char* bridge_script();

}  // namespace framework::detail
