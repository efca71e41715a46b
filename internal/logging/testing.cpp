/*
 * Swaps descriptor 2 for a temporary file, so that direct write calls are caught as well as stdio,
 * and puts the original back before the file is read. A non-negative saved_ marks a capture in
 * progress, which lets the destructor restore again harmlessly after Text.
 */
#include "internal/logging/testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quarn::logging {

CapturedStderr::CapturedStderr() {
  char tmpl[] = "/tmp/quarn_stderr_XXXXXX";
  fd_ = mkstemp(tmpl);
  path_ = tmpl;
  saved_ = dup(STDERR_FILENO);
  dup2(fd_, STDERR_FILENO);
}

CapturedStderr::~CapturedStderr() {
  restore();
  ::close(fd_);
  unlink(path_.c_str());
}

std::string CapturedStderr::Text() {
  restore();
  std::ifstream in(path_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> CapturedStderr::Messages() {
  std::istringstream in(Text());
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) {
    EXPECT_GE(line.size(), 20u) << "a log line without its date and time: " << line;
    // The expectation above does not end the test, so a short line is kept whole.
    messages.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return messages;
}

void CapturedStderr::restore() {
  if (saved_ < 0) return;
  dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace quarn::logging
