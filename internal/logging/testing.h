#pragma once

// Test support: what the process-wide logger wrote while a test ran.

#include <string>
#include <vector>

namespace quarn::logging {

// Sends standard error to a file while the object lives (or until Text or Messages is called).
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Restores standard error and returns everything written to it meanwhile.
  std::string Text();
  // Like Text, as log lines without their 20-character "YYYY/MM/DD HH:MM:SS " prefix; a line too short to
  // have one fails the current test.
  std::vector<std::string> Messages();

 private:
  void restore();
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace quarn::logging
