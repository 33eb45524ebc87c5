// The tray over AppIndicator (Ayatana's or the original library), opened with dlopen: a desktop
// without a status area does not ship it, and the program runs there without a tray.
//
// The indicator and its GTK menu live on the main thread. Changes are queued there, even from the
// main thread itself: a chosen item's handler often replaces the menu that item belongs to, which
// must not happen inside the item's own signal. What can fail is done on the calling thread first,
// so the failure reaches the caller: a menu is checked before it is queued, an image is written to
// its file.

#include "framework/appindicator.h"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/utf8.h"
#include "framework/desktop.h"

namespace framework {
namespace detail {
namespace {

// The first of `names` that opens, with its name; a null handle when none does.
std::pair<void*, std::string> open_first(const auto& names) {
  for (const auto& name : names) {
    std::string file(name);
    if (void* handle = ::dlopen(file.c_str(), RTLD_LAZY)) return {handle, std::move(file)};
  }
  return {nullptr, {}};
}

bool probe(const auto& names) {
  void* handle = open_first(names).first;
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// Opens the first library of `names` and finds its entry points. The library stays loaded for
// the life of the process: its GObject types cannot be unregistered.
std::expected<std::shared_ptr<const AppIndicatorApi>, Error> load(const std::vector<std::string>& names) {
  const auto [handle, file] = open_first(names);
  if (!handle) return std::unexpected(Error{"AppIndicator is not installed"});
  auto api = std::make_shared<AppIndicatorApi>();
  bool missing = false;
  std::string missing_name;
  const auto find = [&](auto& slot, const char* symbol, bool required) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, symbol));
    if (!slot && required && !missing) missing = true, missing_name = symbol;
  };
  find(api->new_indicator, "app_indicator_new", true);
  find(api->set_status, "app_indicator_set_status", true);
  find(api->get_status, "app_indicator_get_status", true);
  find(api->set_menu, "app_indicator_set_menu", true);
  find(api->get_menu, "app_indicator_get_menu", true);
  find(api->set_icon_full, "app_indicator_set_icon_full", true);
  find(api->get_icon, "app_indicator_get_icon", true);
  find(api->set_icon_theme_path, "app_indicator_set_icon_theme_path", true);
  find(api->get_icon_theme_path, "app_indicator_get_icon_theme_path", true);
  find(api->set_title, "app_indicator_set_title", false);
  find(api->get_title, "app_indicator_get_title", false);
  if (missing) return std::unexpected(Error{fmt::format("{} has no {}", file, missing_name)});
  return api;
}

// "&x" marks an access key and "&&" is one "&"; GTK marks access keys with "_".
std::string gtk_mnemonic(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += "__";
    } else if (c == '&' && i + 1 < text.size()) {
      out += text[i + 1] == '&' ? '&' : '_';
      if (text[i + 1] == '&') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// GTK takes labels as UTF-8 only, and an item keeps its id as a C string: a menu that breaks
// either is refused whole rather than shown garbled.
std::expected<void, Error> check_menu(const Menu& menu) {
  for (size_t i = 0; i < menu.size(); ++i) {
    const auto& item = menu[i];
    if (item.kind == MenuItem::Kind::Separator) continue;
    if (!base::utf8_valid(item.text) || item.text.find('\0') != std::string::npos)
      return std::unexpected(Error{fmt::format("the text of menu item {} is not UTF-8 text", i + 1)});
    if (item.id.empty() || item.id.find('\0') != std::string::npos)
      return std::unexpected(Error{fmt::format("menu item {} has no usable id", i + 1)});
  }
  return {};
}

using SharedHandler = std::shared_ptr<MenuHandler>;

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuItemIdKey));
  const auto& handler = *static_cast<SharedHandler*>(data);
  if (id && *handler) (*handler)(id);
}

// A floating reference sunk: the caller owns one reference.
GtkWidget* build_menu(const Menu& menu, const SharedHandler& handler) {
  GtkWidget* shell = gtk_menu_new();
  g_object_ref_sink(shell);
  for (const auto& item : menu) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_mnemonic(gtk_mnemonic(item.text).c_str());
        // Before the handler is connected: setting the mark emits "activate".
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItem::Kind::Plain: widget = gtk_menu_item_new_with_mnemonic(gtk_mnemonic(item.text).c_str()); break;
    }
    if (item.kind != MenuItem::Kind::Separator) {
      gtk_widget_set_sensitive(widget, item.enabled);
      g_object_set_data_full(G_OBJECT(widget), kMenuItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new SharedHandler(handler),
                            [](gpointer data, GClosure*) { delete static_cast<SharedHandler*>(data); },
                            GConnectFlags{});
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  return shell;
}

uint64_t fnv1a(const RgbaImage& image) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  for (int shift = 0; shift < 32; shift += 8) mix(uint8_t(image.width >> shift)), mix(uint8_t(image.height >> shift));
  for (uint8_t b : image.pixels) mix(b);
  return h;
}

// Writes the image as a PNG named after its contents, so the status area, which may keep an icon
// by name, sees a new name for a new picture; answers the name without its extension.
std::expected<std::string, Error> write_image(const std::filesystem::path& dir, const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 4)
    return std::unexpected(Error{fmt::format("a {}x{} image needs {} bytes, not {}", image.width, image.height,
                                             size_t(image.width) * image.height * 4, image.pixels.size())});
  const std::string name = fmt::format("tray-{:016x}", fnv1a(image));
  const auto path = dir / (name + ".png");
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return name;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(Error{fmt::format("could not create {}: {}", dir.string(), ec.message())});
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width * 4), nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(Error{fmt::format("could not write {}: {}", path.string(), text)});
  }
  // Replaced whole, so the status area never reads half a file.
  auto written = base::atomic_write(path, std::string_view(png, size), base::FileMode::Normal, std::nullopt,
                                    base::Sibling::Unique);
  g_free(png);
  if (!written)
    return std::unexpected(Error{fmt::format("could not write {}: {}", path.string(), written.error().text())});
  return name;
}

constexpr const char* kStockIcon = "input-keyboard";
Error no_image_folder() { return Error{"the tray icon has no folder for its images"}; }

// Lives on the main thread: created there, and its last reference is dropped there.
struct Indicator {
  std::shared_ptr<const AppIndicatorApi> api;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  SharedHandler handler;
  std::string description;

  ~Indicator() {
    if (indicator) {
      api->set_status(indicator, AppIndicatorApi::kStatusPassive);
      g_object_unref(indicator);
    }
    if (menu) g_object_unref(menu);
  }
  void replace_menu(const Menu& items) {
    GtkWidget* fresh = build_menu(items, handler);
    api->set_menu(indicator, GTK_MENU(fresh));
    if (menu) g_object_unref(menu);
    menu = fresh;
  }
};

class AppIndicatorIcon final : public TrayIcon {
 public:
  AppIndicatorIcon(std::shared_ptr<Indicator> core, std::filesystem::path image_dir,
                   std::optional<Error> first_image_error)
      : core_(std::move(core)), image_dir_(std::move(image_dir)), first_image_error_(std::move(first_image_error)) {}
  ~AppIndicatorIcon() override {
    on_main([core = std::move(core_)]() mutable { core.reset(); });
  }

  std::expected<void, Error> set_menu(Menu menu) override {
    if (auto checked = check_menu(menu); !checked) return checked;
    post_main([core = core_, menu = std::move(menu)] { core->replace_menu(menu); });
    return {};
  }
  std::expected<void, Error> set_image(RgbaImage image) override {
    if (image_dir_.empty()) return std::unexpected(no_image_folder());
    auto name = write_image(image_dir_, image);
    if (!name) return std::unexpected(name.error());
    post_main([core = core_, dir = image_dir_.string(), name = std::move(*name)] {
      core->api->set_icon_theme_path(core->indicator, dir.c_str());
      core->api->set_icon_full(core->indicator, name.c_str(), core->description.c_str());
    });
    return {};
  }
  std::expected<void, Error> set_visible(bool visible) override {
    post_main([core = core_, visible] {
      core->api->set_status(core->indicator,
                            visible ? AppIndicatorApi::kStatusActive : AppIndicatorApi::kStatusPassive);
    });
    return {};
  }

  std::optional<Error> first_image_error() const override { return first_image_error_; }

  AppIndicatorHandle handle() const { return {core_->api.get(), core_->indicator}; }

 private:
  std::shared_ptr<Indicator> core_;
  std::filesystem::path image_dir_;
  std::optional<Error> first_image_error_;
};

class AppIndicatorHost final : public TrayHost {
 public:
  AppIndicatorHost(MenuHandler on_menu, std::optional<std::vector<std::string>> libraries)
      : handler_(std::make_shared<MenuHandler>(std::move(on_menu))), libraries_(std::move(libraries)) {}

  bool present() override {
    if (!libraries_) return appindicator_present();
    std::call_once(probed_, [&] { present_ = probe(*libraries_); });
    return present_;
  }

  std::expected<std::shared_ptr<TrayIcon>, Error> build(TraySpec spec) override {
    return run_on_main_and_wait([&]() -> std::expected<std::shared_ptr<TrayIcon>, Error> {
      if (!api_) {
        api_ = load(libraries_.value_or(std::vector<std::string>(kAppIndicatorLibraries.begin(),
                                                                 kAppIndicatorLibraries.end())));
      }
      if (!*api_) return std::unexpected(api_->error());
      if (auto checked = check_menu(spec.menu); !checked) return std::unexpected(checked.error());
      const auto& api = **api_;

      // An image that cannot be written leaves the icon with the stock one.
      std::string icon = kStockIcon;
      bool own_image = false;
      std::optional<Error> image_error;
      if (spec.image) {
        if (spec.image_dir.empty()) {
          image_error = no_image_folder();
        } else if (auto name = write_image(spec.image_dir, *spec.image)) {
          icon = std::move(*name), own_image = true;
        } else {
          image_error = std::move(name.error());
        }
      }

      void* indicator = api->new_indicator(spec.id.c_str(), icon.c_str(), AppIndicatorApi::kCategoryApplicationStatus);
      if (!indicator) return std::unexpected(Error{"the status area refused the indicator"});
      auto core = std::make_shared<Indicator>();
      core->api = api;
      core->indicator = indicator;
      core->handler = handler_;
      core->description = spec.tooltip;
      if (own_image) api->set_icon_theme_path(indicator, spec.image_dir.c_str());
      api->set_icon_full(indicator, icon.c_str(), spec.tooltip.c_str());
      if (api->set_title) api->set_title(indicator, spec.tooltip.c_str());
      core->replace_menu(spec.menu);
      api->set_status(indicator, AppIndicatorApi::kStatusActive);
      return std::make_shared<AppIndicatorIcon>(std::move(core), std::move(spec.image_dir), std::move(image_error));
    });
  }

 private:
  SharedHandler handler_;
  std::optional<std::vector<std::string>> libraries_;
  std::once_flag probed_;
  bool present_ = false;
  std::optional<std::expected<std::shared_ptr<const AppIndicatorApi>, Error>> api_;  // main thread
};

}  // namespace

AppIndicatorHandle appindicator_handle(const TrayIcon& icon) {
  if (const auto* own = dynamic_cast<const AppIndicatorIcon*>(&icon)) return own->handle();
  return {};
}

}  // namespace detail

bool appindicator_present() {
  static const bool present = detail::probe(kAppIndicatorLibraries);
  return present;
}

std::unique_ptr<TrayHost> appindicator_host(MenuHandler on_menu, std::optional<std::vector<std::string>> libraries) {
  return std::make_unique<detail::AppIndicatorHost>(std::move(on_menu), std::move(libraries));
}

}  // namespace framework
