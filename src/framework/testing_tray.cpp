/*
 * Builds test trays over chosen AppIndicator libraries and reads a built icon back from its GTK
 * menu. menu_items fetches the indicator's GtkMenu through the handle's loaded API and lists its
 * child widgets. shown_tray turns each widget into a ShownItem, and activate_tray_item activates
 * the widget whose stored id matches. An icon whose handle has no AppIndicator API gives nothing.
 */
#include "framework/testing_tray.h"

#include "framework/appindicator.h"

namespace framework::testing {

std::function<std::unique_ptr<TrayHost>(MenuHandler)> appindicator_tray(std::vector<std::string> libraries) {
  // The list is captured by value, so every host built from the returned factory probes the same
  // libraries.
  return [libraries = std::move(libraries)](MenuHandler on_menu) { return appindicator_host(std::move(on_menu), libraries); };
}

namespace {
std::vector<GtkWidget*> menu_items(const TrayIcon& icon) {
  std::vector<GtkWidget*> out;
  const auto handle = detail::appindicator_handle(icon);
  if (!handle.api) return out;
  GtkMenu* menu = handle.api->get_menu(handle.indicator);
  if (!menu) return out;
  // The list returned is newly allocated and its widgets are not referenced, so only the list
  // itself is freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

std::string item_id(GtkWidget* widget) {
  // The id is the string attached under kMenuItemIdKey; a widget without one reads as an empty id.
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), detail::kMenuItemIdKey));
  return id ? id : "";
}
}  // namespace

std::optional<ShownTray> shown_tray(const TrayIcon& icon) {
  const auto handle = detail::appindicator_handle(icon);
  if (!handle.api) return std::nullopt;
  const auto text = [](const char* s) { return std::string(s ? s : ""); };
  ShownTray shown;
  shown.icon = text(handle.api->get_icon(handle.indicator));
  shown.theme_path = text(handle.api->get_icon_theme_path(handle.indicator));
  // get_title may be absent from the loaded API; the title then stays empty.
  if (handle.api->get_title) shown.title = text(handle.api->get_title(handle.indicator));
  // Any status other than passive counts as active.
  shown.active = handle.api->get_status(handle.indicator) != detail::AppIndicatorApi::kStatusPassive;
  for (GtkWidget* widget : menu_items(icon)) {
    ShownItem item;
    item.id = item_id(widget);
    item.sensitive = gtk_widget_get_sensitive(widget);
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      item.kind = MenuItem::Kind::Separator;
    } else {
      item.kind = GTK_IS_CHECK_MENU_ITEM(widget) ? MenuItem::Kind::Check : MenuItem::Kind::Plain;
      if (item.kind == MenuItem::Kind::Check)
        item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
      // Only a child that is a GtkLabel gives the item a label; otherwise the label stays empty.
      if (label && GTK_IS_LABEL(label)) item.label = gtk_label_get_text(GTK_LABEL(label));
    }
    shown.items.push_back(std::move(item));
  }
  return shown;
}

bool activate_tray_item(const TrayIcon& icon, std::string_view id) {
  for (GtkWidget* widget : menu_items(icon))
    if (!GTK_IS_SEPARATOR_MENU_ITEM(widget) && item_id(widget) == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      return true;
    }
  return false;
}

}  // namespace framework::testing
