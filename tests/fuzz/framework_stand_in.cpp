// The framework as the battery fuzz targets link it: their readers never reach the application, but
// the command bodies compiled beside them name it. Reaching any of these is a fault of the target.
#include <cstdlib>

#include "framework/app.h"

namespace framework {

Dialogs& App::dialog() const { std::abort(); }
StateRegistry& App::states() const { std::abort(); }
OpenChoice Dialogs::blocking_open_file(OpenDialogOptions) { std::abort(); }

namespace detail {
void missing_state(const std::string&) { std::abort(); }
}  // namespace detail

}  // namespace framework
