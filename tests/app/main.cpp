#include <gtest/gtest.h>

#include "app/shell/logs.h"

int main(int argc, char** argv) {
  // Facade records reach the activity log as in the program.
  corvane::install_logger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
