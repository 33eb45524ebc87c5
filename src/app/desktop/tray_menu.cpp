/*
 * Keeps the tray icon in step with the keyboards and the connection. build_tray_entries groups the
 * keyboards from DeviceMap into lines, build_tray_menu turns those lines into the menu, and
 * connection and device events refresh the menu and redraw the icon with the live layer number.
 * TrayState::inner, under its mutex, holds the icon, the lines last set, the icon's drawn state
 * and the group a click is waiting to connect. Calls into the icon itself are made after that lock
 * is released. apply_tray_setting creates or drops the icon to match the tray setting.
 */
#include "app/desktop/tray_menu.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/common/config.h"
#include "app/common/settings.h"
#include "app/common/window.h"
#include "base/activity_log.h"
#include "base/log.h"

// tray_icon_image copies this into a 64 by 64 RGBA image and indexes it as such, so the span has
// to hold at least 64*64*4 = 16384 bytes.
std::span<const std::uint8_t> corvane_tray_icon_rgba();

namespace corvane {
namespace {

constexpr uint32_t kIconSize = 64;

// Digits 3 columns by 5 rows; per row, 4 is the left column, 2 the middle, 1 the right.
constexpr std::array<std::array<uint8_t, 5>, 10> kDigitFont{{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
}};

bool is_app_mode(const DeviceInfo& d) { return d.kind.is_keyboard(); }

// Each '&' is doubled so the menu shows it as a plain character rather than an access-key marker.
// For example, "R&D" becomes "R&&D".
std::string escape_access_keys(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

// Lit while the connection is open with a known layer.
std::pair<bool, uint8_t> icon_pair(const ConnectionStatus& status) {
  const bool lit = status.status == ConnectionPhase::Ready && status.layer.has_value();
  return {lit, status.layer.value_or(0)};
}

void warn_tray(std::string_view what, const framework::Error& error) {
  base::warn("corvane_lib::tray", "failed to update the tray {}: {}", what, error.text());
}

}  // namespace

// Makes one line per keyboard-kind device. A second device joins that line only when the whole
// list holds exactly one wireless USB device and exactly one wireless BLE device, the USB one is
// keyboard-kind, and one of the two is the device being listed. With two wireless keyboards
// attached, nothing pairs. The partner is marked absorbed so that it gets no line of its own.
std::vector<TrayEntry> build_tray_entries(const framework::App& app) {
  const auto status = app.state<ConnectionState>().snapshot();
  std::optional<DeviceId> connected;
  if (status.status == ConnectionPhase::Ready && status.device) connected = status.device->id;
  const auto devices = app.state<DeviceMap>().snapshot();

  const auto wireless_usb = [](const DeviceInfo& d) {
    return d.transport == Transport::Usb &&
           (d.model == dorn::core::KeyboardModel::WirelessPellion ||
            d.kind.bootloader == static_cast<uint8_t>(dorn::core::BootloaderKind::EmberlokV2));
  };
  const auto wireless_ble = [](const DeviceInfo& d) {
    return d.transport == Transport::Ble && d.model == dorn::core::KeyboardModel::WirelessPellion;
  };

  std::vector<TrayEntry> entries;
  std::set<DeviceId> absorbed;
  for (const auto& v : devices) {
    if (!is_app_mode(v) || absorbed.contains(v.id)) continue;
    std::vector<const DeviceInfo*> group{&v};
    std::vector<const DeviceInfo*> usb, ble;
    for (const auto& d : devices) {
      if (d.id == v.id) continue;
      if (wireless_usb(d)) usb.push_back(&d);
      else if (wireless_ble(d)) ble.push_back(&d);
    }
    if (wireless_usb(v)) usb.push_back(&v);
    else if (wireless_ble(v)) ble.push_back(&v);
    if (usb.size() == 1 && ble.size() == 1 && is_app_mode(*usb[0])) {
      const DeviceInfo* partner = nullptr;
      if (usb[0]->id == v.id && is_app_mode(*ble[0])) partner = ble[0];
      else if (ble[0]->id == v.id) partner = usb[0];
      if (partner) {
        absorbed.insert(partner->id);
        group.push_back(partner);
      }
    }
    // Moves USB ahead of BLE and otherwise keeps the order. The front id, used for the menu ids
    // and for connecting, is therefore the USB device's when there is one.
    std::stable_sort(group.begin(), group.end(), [](const DeviceInfo* a, const DeviceInfo* b) {
      return a->transport == Transport::Usb && b->transport == Transport::Ble;
    });

    TrayEntry entry;
    std::optional<uint8_t> left, right;
    for (const auto* d : group) {
      entry.ids.push_back(d->id);
      // For each side, the first device in the group that has a reading wins, so the USB device's
      // battery comes first.
      if (!left) left = d->battery.left;
      if (!right) right = d->battery.right;
    }
    entry.connected = connected && std::ranges::find(entry.ids, *connected) != entry.ids.end();
    entry.label = escape_access_keys(device_display_name(v));
    // For example, left 80 and no right gives "L 80%", and left 80 with right 75 gives "L 80% · R
    // 75%".
    if (v.model == dorn::core::KeyboardModel::WirelessPellion && (left || right)) {
      std::vector<std::string> parts;
      if (left) parts.push_back(fmt::format("L {}%", *left));
      if (right) parts.push_back(fmt::format("R {}%", *right));
      entry.battery = fmt::format("{}", fmt::join(parts, " \u00b7 "));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The battery line is disabled and indented under its keyboard. on_tray_menu_event matches the
// "tray:board:", "tray:open" and "tray:quit" ids built here.
framework::Menu build_tray_menu(const std::vector<TrayEntry>& entries) {
  using K = framework::MenuItem::Kind;
  framework::Menu menu;
  for (const auto& e : entries) {
    menu.push_back({K::Check, "tray:board:" + e.ids.front(), e.label, true, e.connected});
    if (e.battery) menu.push_back({K::Plain, "tray:battery:" + e.ids.front(), "   " + *e.battery, false, false});
  }
  if (entries.empty()) menu.push_back({K::Plain, "tray:none", "No keyboards", false, false});
  menu.push_back({K::Separator, "", "", true, false});
  menu.push_back({K::Plain, "tray:open", "Open Corvane", true, false});
  menu.push_back({K::Plain, "tray:quit", "Quit", true, false});
  return menu;
}

framework::RgbaImage tray_icon_image(bool lit, uint8_t layer) {
  const auto base = corvane_tray_icon_rgba();
  framework::RgbaImage image{kIconSize, kIconSize, {base.begin(), base.end()}};
  if (!lit) return image;
  const int w = int(image.width), h = int(image.height);
  int x0 = w, y0 = h, x1 = 0, y1 = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Every pixel becomes white and keeps its alpha, while the box around pixels at least half
      // opaque is measured. When no pixel reaches that, x1 stays 0 and the whole image is used as
      // the box.
      uint8_t* p = &image.pixels[size_t(y * w + x) * 4];
      if (p[3] >= 128) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
      }
      p[0] = p[1] = p[2] = 255;
    }
  if (x1 == 0) x0 = 0, y0 = 0, x1 = w, y1 = h;
  const int bw = x1 - x0, bh = y1 - y0;
  const std::string digits = std::to_string(layer);
  const int n = int(digits.size());
  // The divisors leave a margin. For example, a full 64 by 64 box and layer 12 give n=2 and
  // s=min(64/7, 64/9)=7, so the digits are drawn 35 high at top 14, starting at left 7 and 35.
  int s = std::min(bh / 7, bw / (4 * n + 1));
  if (s == 0) s = 1;
  const int top = y0 + std::max(0, bh - 5 * s) / 2;
  const int left = x0 + std::max(0, bw - (4 * n - 1) * s) / 2;
  for (int k = 0; k < n; ++k) {
    const int start = left + 4 * s * k;
    const auto& rows = kDigitFont[size_t(digits[size_t(k)] - '0')];
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c) {
        if (!(rows[size_t(r)] & (4 >> c))) continue;
        for (int y = top + r * s; y < top + (r + 1) * s; ++y)
          for (int x = start + c * s; x < start + (c + 1) * s; ++x) {
            // Clipping is needed because s is forced to at least 1, which can push the digits past
            // a small box.
            if (x < 0 || y < 0 || x >= w || y >= h) continue;
            uint8_t* p = &image.pixels[size_t(y * w + x) * 4];
            p[0] = p[1] = p[2] = 0, p[3] = 255;
          }
      }
  }
  return image;
}

// Sets the menu only when the lines differ from the ones last set. The new lines are stored before
// set_menu is called, and the icon pointer is copied out so that set_menu runs without the lock
// held.
void refresh_tray_menu(const framework::App& app) {
  auto* tray = app.try_state<TrayState>();
  if (!tray) return;
  auto icon = tray->inner.lock()->icon;
  if (!icon) return;
  auto entries = build_tray_entries(app);
  {
    auto fields = tray->inner.lock();
    if (fields->entries == entries) return;
    fields->entries = entries;
  }
  if (auto set = icon->set_menu(build_tray_menu(entries)); !set) {
    warn_tray("menu", set.error());
    // The old menu stays on the icon: the next refresh sets one whatever its model.
    tray->inner.lock()->entries.reset();
  }
}

void TrayState::connection_event(const framework::App& app, const SessionNews& news) {
  tray_on_connection_event(app, news.event);
}

void TrayState::devices_changed(const framework::App& app) { refresh_tray_menu(app); }

// Forces the next refresh to set the menu and the next connection event to redraw the icon.
void reset_tray_state(const framework::App& app) {
  auto* tray = app.try_state<TrayState>();
  if (!tray) return;
  auto fields = tray->inner.lock();
  fields->entries.reset();
  fields->icon_lit = IconLit::Unknown;
}

void tray_on_connection_event(const framework::App& app, const cvn::transport::ConnectionEvent& event) {
  auto* tray = app.try_state<TrayState>();
  if (!tray) return;
  auto& connection = app.state<ConnectionState>();
  const bool closed = std::holds_alternative<cvn::transport::event::Closed>(event);
  bool announce = false;
  {
    const auto status = connection.snapshot();
    // If the connection is now Ready on a device from the group a click was waiting for, the live
    // view is opened once. A close drops that wait.
    auto fields = tray->inner.lock();
    auto& pending = fields->pending_open;
    if (status.status == ConnectionPhase::Ready && status.device && pending &&
        std::ranges::find(*pending, status.device->id) != pending->end()) {
      pending.reset();
      announce = true;
    } else if (closed) {
      pending.reset();
    }
  }
  if (announce) send_event(app, "open-live-view", nullptr);
  // A layer change alone cannot change the menu, so it only redraws the icon.
  if (!std::holds_alternative<cvn::transport::event::LayerChanged>(event)) refresh_tray_menu(app);

  const auto [lit, layer] = icon_pair(connection.snapshot());
  std::shared_ptr<framework::TrayIcon> icon;
  {
    auto fields = tray->inner.lock();
    if (!fields->icon) return;
    bool redraw = false;
    // Unknown always redraws. A dark icon redraws only once it should be lit. A lit one redraws
    // unless it is still lit on the same layer.
    switch (fields->icon_lit) {
      case IconLit::Unknown: redraw = true; break;
      case IconLit::No: redraw = lit; break;
      case IconLit::Yes: redraw = !(lit && layer == fields->icon_layer); break;
    }
    if (!redraw) return;
    fields->icon_lit = lit ? IconLit::Yes : IconLit::No;
    fields->icon_layer = layer;
    icon = fields->icon;
  }
  // The image is drawn and set outside the lock, then the outcome is recorded.
  auto set = icon->set_image(tray_icon_image(lit, layer));
  bool tell = false;
  {
    auto fields = tray->inner.lock();
    if (!set) {
      // The old picture stays: the next event draws whatever the connection shows then.
      fields->icon_lit = IconLit::Unknown;
      // Only the first failure in a run is logged; a success ends the run.
      tell = !std::exchange(fields->icon_failure_told, true);
    } else {
      fields->icon_failure_told = false;
    }
  }
  if (tell) warn_tray("icon", set.error());
}

void on_tray_menu_event(const framework::App& app, std::string_view id) {
  if (id == "tray:open") return show_main_window(app);
  if (id == "tray:quit") return app.exit(0);
  constexpr std::string_view kBoard = "tray:board:";
  // Any other id is ignored, and the window is not shown for it.
  if (!id.starts_with(kBoard)) return;
  const DeviceId device(id.substr(kBoard.size()));
  show_main_window(app);
  auto& tray = app.state<TrayState>();
  [&] {
    // When devices_held is true, nothing is connected or recorded, but the window is still shown
    // and the menu is still set again.
    if (devices_held(app)) return;
    std::optional<std::vector<DeviceId>> ids;
    {
      auto fields = tray.inner.lock();
      if (fields->entries)
        for (const auto& e : *fields->entries)
          if (std::ranges::find(e.ids, device) != e.ids.end()) {
            ids = e.ids;
            break;
          }
    }
    if (!ids) return;
    const auto status = app.state<ConnectionState>().snapshot();
    bool connecting = false;
    // A connection that is Ready on this group opens the live view. One still on the way only gets
    // the wait recorded, so no second connect is started.
    if (status.status != ConnectionPhase::Disconnected && status.device &&
        std::ranges::find(*ids, status.device->id) != ids->end()) {
      if (status.status == ConnectionPhase::Ready) {
        send_event(app, "open-live-view", nullptr);
        return;
      }
      connecting = true;
    }
    // The wait is recorded before spawn_connect, so the Ready event can find it.
    tray.inner.lock()->pending_open = *ids;
    if (!connecting) spawn_connect(app, ids->front());
  }();
  // After any click on a line the menu is set again, so its check marks follow the model.
  tray.inner.lock()->entries.reset();
  refresh_tray_menu(app);
}

namespace {

constexpr const char* kTrayId = "corvane";

void tray_notice(std::string_view message, std::optional<std::string> detail = std::nullopt) {
  base::push_log_entry(base::LogLevel::Warn, "corvane::app", message, std::move(detail));
}

// The icon's pictures matter only while the program runs: the login session's runtime folder
// (XDG_RUNTIME_DIR), else the program's cache folder, never the folders of the user's data. With
// neither the icon shows a stock picture.
std::filesystem::path tray_image_dir(const framework::App& app) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute runtime path is used, with a folder per app identifier under it.
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / app.context().identifier / "tray";
  auto cache = app.path().cache_dir();
  if (!cache) return {};
  return *cache / "tray";
}

}  // namespace

// Four cases. An icon that is wanted is left alone. An icon that is not wanted is hidden and
// dropped. No icon and not wanted does nothing. No icon but wanted builds one. Only a missing
// status area or a failed build returns an error.
std::expected<void, std::string> apply_tray_setting(const framework::App& app) {
  auto* tray = app.try_state<TrayState>();
  if (!tray) return {};
  const bool wanted = app.state<SettingsStore>().tray().value_or(true);
  if (auto icon = tray->inner.lock()->icon) {
    if (wanted) return {};
    (void)icon->set_visible(false);  // dropped below in any case
    tray->inner.lock()->icon.reset();
    reset_tray_state(app);
    // The local copy is the one still holding the icon, so it is destroyed here, after every lock
    // has been released.
    icon.reset();  // the last reference, outside the lock
    return {};
  }
  if (!wanted) return {};
  // An application without a status area at all (a headless one) has nothing to say about it.
  auto* host = app.tray();
  if (!host) return {};
  if (!host->present()) {
    tray_notice("No tray icon: AppIndicator is not installed");
    return std::unexpected(std::string("AppIndicator is not installed"));
  }
  // Clears the old state so that the stored lines and drawn state come only from this build.
  reset_tray_state(app);
  auto entries = build_tray_entries(app);
  const auto [lit, layer] = icon_pair(app.state<ConnectionState>().snapshot());
  auto built = host->build(framework::TraySpec{
      .id = kTrayId,
      .image = tray_icon_image(lit, layer),
      .tooltip = "Corvane",
      .menu = build_tray_menu(entries),
      .image_dir = tray_image_dir(app),
  });
  if (!built) {
    tray_notice("Couldn't show the tray icon", built.error().text());
    return std::unexpected(built.error().text());
  }
  // The icon may be built even though its first picture failed. It is then marked Unknown so the
  // next event redraws it, and it is marked as already told so the failure is not logged twice.
  auto first_image_error = (*built)->first_image_error();
  {
    auto fields = tray->inner.lock();
    fields->icon = std::move(*built);
    fields->entries = std::move(entries);
    // An image not shown is drawn again on the next event.
    fields->icon_lit = first_image_error ? IconLit::Unknown : lit ? IconLit::Yes : IconLit::No;
    fields->icon_layer = layer;
    fields->icon_failure_told = first_image_error.has_value();
  }
  if (first_image_error) warn_tray("icon", *first_image_error);
  return {};
}

EventRows tray_events() { return {event<NoPayload>("open-live-view")}; }

CommandRows tray_commands() {
  CommandRows rows;
  rows.push_back(command<Settings>(
      "set_tray", Pool::Main,
      [](bool enabled, const framework::App& app, SettingsStore& store) {
        // The settings copy is returned even when showing or hiding the icon fails.
        Settings copy = store.set_tray(enabled);
        (void)apply_tray_setting(app);  // its failures are notices of their own
        return copy;
      },
      Arg<bool>{"enabled"}, AppRef{}, State<SettingsStore>{"settings"}));
  return rows;
}

void setup_tray(const framework::App& app) {
  // The state is registered before apply_tray_setting runs, because that function does nothing
  // without TrayState.
  app.emplace<TrayState>();
  app.on_menu_event([](const framework::App& app, std::string_view id) { on_tray_menu_event(app, id); });
  (void)apply_tray_setting(app);
}

}  // namespace corvane
