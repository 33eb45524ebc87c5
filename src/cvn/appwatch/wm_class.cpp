#include "cvn/appwatch/wm_class.h"

namespace cvn::appwatch {

WmClassNames split_wm_class(std::string_view value) {
  size_t nul = value.find('\0');
  if (nul == std::string_view::npos) return {value, {}};
  std::string_view rest = value.substr(nul + 1);
  return {value.substr(0, nul), rest.substr(0, rest.find('\0'))};
}

}  // namespace cvn::appwatch
