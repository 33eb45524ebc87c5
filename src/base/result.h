#pragma once
// The error of file and system calls, with the text users see.

#include <string>

namespace base {

struct IoError {
  int code = 0;  // errno value

  // The system's sentence followed by the number: "Permission denied (os error 13)".
  std::string text() const;

  static IoError from_errno(int code) { return IoError{code}; }
  static IoError last();  // from the current errno
};

}  // namespace base
