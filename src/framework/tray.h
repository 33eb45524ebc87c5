#pragma once
// The status-area icon as the application sees it: an image and a menu of items with ids. The
// platform's tray layer implements TrayIcon; the application keeps the one it was given and sets
// its image and menu from any thread (the implementation carries the change to the main loop).
// Chosen items come back as their ids through the application's own handler.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace framework {

// Pixels row by row, 4 bytes each: red, green, blue, alpha.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  bool operator==(const RgbaImage&) const = default;
};

struct MenuItem {
  enum class Kind : uint8_t { Check, Plain, Separator };
  Kind kind = Kind::Plain;
  std::string id;    // empty for a separator
  std::string text;  // a single "&" marks an access key, "&&" is one "&"
  bool enabled = true;
  bool checked = false;  // check items only
  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  [[nodiscard]] virtual std::expected<void, Error> set_menu(Menu menu) = 0;
  [[nodiscard]] virtual std::expected<void, Error> set_image(RgbaImage image) = 0;
  // Shown or hidden in the status area; the icon keeps its menu and image either way.
  [[nodiscard]] virtual std::expected<void, Error> set_visible(bool visible) = 0;
  // Why the image the icon was built with is not shown (a stock icon stands in for it); none when it
  // is shown or there was none.
  virtual std::optional<Error> first_image_error() const { return std::nullopt; }
};

// What a new icon starts with.
struct TraySpec {
  std::string id;
  std::optional<RgbaImage> image;  // none: a stock keyboard icon
  std::string tooltip;
  Menu menu;
  // Where the icon's images are written for the status area to read (the platform wants a file
  // or a themed name, not pixels); empty: the icon shows no image of its own.
  std::filesystem::path image_dir;
};

// The platform's status area: whether it can hold icons at all, and building one. Chosen items
// reach the handler the host was made with, on the main thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual bool present() = 0;
  // Main thread (other threads wait for it).
  [[nodiscard]] virtual std::expected<std::shared_ptr<TrayIcon>, Error> build(TraySpec spec) = 0;
};

using MenuHandler = std::function<void(std::string_view id)>;

// The AppIndicator libraries, tried in this order; loaded at run time, as desktops without a
// status area do not ship them.
inline constexpr std::array<const char*, 4> kAppIndicatorLibraries{
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
    "libappindicator3.so"};

// Whether one of kAppIndicatorLibraries opens; asked once per process, the answer is kept.
bool appindicator_present();

// The host over AppIndicator. `libraries`: none means kAppIndicatorLibraries with the process's
// kept answer; a list is probed once for this host (tests make the library absent this way).
std::unique_ptr<TrayHost> appindicator_host(MenuHandler on_menu,
                                            std::optional<std::vector<std::string>> libraries = std::nullopt);

}  // namespace framework
