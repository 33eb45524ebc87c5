#pragma once
// The status-area icon as the application sees it: an image and a menu of items with ids. The
// platform's tray layer implements TrayIcon; the application keeps the one it was given and sets
// its image and menu from any thread (the implementation carries the change to the main loop).
// Chosen items come back as their ids through the application's own handler.

#include <cstdint>
#include <expected>
#include <string>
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
};

}  // namespace framework
