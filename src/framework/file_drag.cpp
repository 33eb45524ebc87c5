// Files dragged onto a window from another program.
//
// A drag from another program that offers files ("text/uri-list") is the page's: it hears
// "drag-enter" once the paths are known, "drag-over" on each move after that, "drag-drop" with
// the paths on a drop, and "drag-leave" (null) when the drag goes away without one. WebKit never
// sees such a drag, so a dropped file is never opened as a page. Drags that start in the page
// itself stay WebKit's.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/json_value.h"
#include "framework/desktop.h"

namespace framework::detail {
namespace {

constexpr std::string_view kLog = "corvane_lib::framework";

GdkAtom uri_list_target() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // from this program
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_target()) return true;
  return false;
}

void emit_drag_event(GtkWindowCore& window, std::string_view name, bool with_paths) {
  std::string payload = "null";
  if (with_paths) {
    Json paths = Json::array();
    for (const auto& p : window.drag.paths) paths.push_back(p);
    payload = base::json::dump_compact(Json{{"paths", std::move(paths)}});
  }
  if (auto sent = window.app->handle().emit(name, std::move(payload)); !sent)
    log_warn(fmt::format("could not send {}: {}", name, sent.error().message));
}

// Ends following the drag; its context stays known for data still on the way.
void finish_drag(GtkWindowCore& window) {
  auto& drag = window.drag;
  if (drag.finished) g_object_unref(drag.finished);
  drag.finished = drag.context;
  drag.context = nullptr;
  drag.entered = drag.dropping = false;
  drag.leaving = 0;
  drag.paths.clear();
}

gboolean drag_motion(GtkWidget* widget, GdkDragContext* context, guint time, GtkWindowCore& window) {
  auto& drag = window.drag;
  if (context != drag.context) {
    if (!offers_files(context)) return FALSE;
    if (drag.context) {  // another drag before the last one's leave was counted
      bool entered = drag.entered;
      finish_drag(window);
      if (entered) emit_drag_event(window, "drag-leave", false);
    }
    drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    gtk_drag_get_data(widget, context, uri_list_target(), time);
  } else if (drag.entered) {
    emit_drag_event(window, "drag-over", true);
  }
  drag.leaving = 0;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  gboolean handled = FALSE;
  base::guarded(kLog, "a drag", [&] { handled = drag_motion(widget, context, time, *static_cast<GtkWindowCore*>(data)); });
  return handled;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& window = *static_cast<GtkWindowCore*>(data);
  if (context != window.drag.context) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK leaves just before a drop too: the leave counts only if no drop follows before the loop
  // idles.
  static unsigned leaves = 0;
  if (++leaves == 0) ++leaves;
  window.drag.leaving = leaves;
  struct Leave {
    GtkWindowCore* window;
    unsigned number;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer p) -> gboolean {
        auto* leave = static_cast<Leave*>(p);
        GtkWindowCore& w = *leave->window;
        if (w.drag.context && w.drag.leaving == leave->number) {
          bool entered = w.drag.entered;
          finish_drag(w);
          if (entered) base::guarded(kLog, "a drag", [&] { emit_drag_event(w, "drag-leave", false); });
        }
        return G_SOURCE_REMOVE;
      },
      new Leave{&window, window.drag.leaving}, +[](gpointer p) { delete static_cast<Leave*>(p); });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& window = *static_cast<GtkWindowCore*>(data);
  if (context != window.drag.context) return FALSE;
  window.drag.leaving = 0;
  window.drag.dropping = true;
  gtk_drag_get_data(widget, context, uri_list_target(), time);
  return TRUE;
}

void drag_data_received(GdkDragContext* context, GtkSelectionData* selection, guint time, GtkWindowCore& window) {
  auto& drag = window.drag;
  if (context != drag.context) return;  // late data of a finished drag
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  std::string text = bytes && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
  if (drag.dropping) {
    drag.paths = local_paths_of_uri_list(text);
    emit_drag_event(window, "drag-drop", true);
    finish_drag(window);
    gtk_drag_finish(context, TRUE, FALSE, time);
  } else if (!drag.entered) {
    drag.paths = local_paths_of_uri_list(text);
    drag.entered = true;
    emit_drag_event(window, "drag-enter", true);
  }
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto& window = *static_cast<GtkWindowCore*>(data);
  if (context != window.drag.context && context != window.drag.finished) return;  // WebKit's
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  base::guarded(kLog, "a drop", [&] { drag_data_received(context, selection, time, window); });
}

}  // namespace

void follow_file_drags(GtkWindowCore& window) {
  g_signal_connect(window.view, "drag-motion", G_CALLBACK(on_drag_motion), &window);
  g_signal_connect(window.view, "drag-leave", G_CALLBACK(on_drag_leave), &window);
  g_signal_connect(window.view, "drag-drop", G_CALLBACK(on_drag_drop), &window);
  g_signal_connect(window.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &window);
}

}  // namespace framework::detail
