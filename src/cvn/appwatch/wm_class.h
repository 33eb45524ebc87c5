#pragma once
// The ICCCM WM_CLASS property: the instance name and the class name, each ended by a NUL byte
// ("xterm\0XTerm\0"). Clients do not all end the last name, or give more than one name.
#include <string_view>

namespace cvn::appwatch {

struct WmClassNames {
  std::string_view instance;
  std::string_view class_name;
};

// The bytes before the first NUL are the instance name, those after it up to the next NUL (or the end)
// the class name; without a NUL the whole value is the instance name and the class name is empty.
WmClassNames split_wm_class(std::string_view value);

}  // namespace cvn::appwatch
