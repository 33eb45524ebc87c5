#pragma once
// A unique temporary folder for a test, removed with everything in it at the end.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vexa_test {

struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-vexa-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace vexa_test
