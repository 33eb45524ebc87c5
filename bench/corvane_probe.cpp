// corvane itself, with a logger that stamps every record with the monotonic
// clock, so the start-up harness can see when the first command is answered.

#include <time.h>

#include <cstdio>

#include "app/shell/run.h"
#include "base/log.h"

namespace {

class StampLogger final : public base::Logger {
 public:
  bool enabled(base::Level, std::string_view) const override { return true; }
  void log(base::Level, std::string_view target, std::string message) override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "STAMP %lld %.*s %s\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                 static_cast<int>(target.size()), target.data(), message.c_str());
    std::fflush(stderr);
  }
};

}  // namespace

int main() {
  static StampLogger logger;
  if (!base::set_logger(logger)) return 1;  // must come before the program's own
  base::set_max_level(base::LevelFilter::Debug);
  corvane::run();
}
