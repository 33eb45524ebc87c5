#pragma once
// The error of file and system calls, with the text users see.

#include <string>

namespace base {

struct IoError {
  int code = 0;  // errno value
  // A refusal of our own that no errno value names; when set, it is the whole text.
  std::string message = {};

  // The system's sentence followed by the number: "Permission denied (os error 13)".
  std::string text() const;

  static IoError from_errno(int code) { return IoError{code}; }
  static IoError last();  // from the current errno
  // A path that names a folder, a pipe, a device or a socket where a file was wanted.
  static IoError not_regular_file();
};

}  // namespace base
