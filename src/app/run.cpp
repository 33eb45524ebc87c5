#include "app/run.h"

namespace corvane {

int run() { return 0; }

}  // namespace corvane
