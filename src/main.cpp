#include "app/desktop/program_update.h"
#include "app/shell/run.h"

// The package type this program file ships in, given by the link that makes it (CMake's
// CORVANE_PACKAGE_TYPE): it decides how the program installs its own updates.
#ifndef CORVANE_PACKAGE_TYPE
#define CORVANE_PACKAGE_TYPE ""
#endif

int main() {
  corvane::set_package_type(CORVANE_PACKAGE_TYPE);
  corvane::run();
}
