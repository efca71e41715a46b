#include "internal/logging/log.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace quarn::logging {
namespace {

std::string formatLine(std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, message);
}

void writeLine(std::string_view line) {
  // A single write is whole for pipes only up to PIPE_BUF bytes; the lock keeps longer lines, and lines cut
  // short by a partial write, from interleaving with those of other threads.
  static std::mutex mu;
  std::lock_guard lock(mu);
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Info(std::string_view message) { writeLine(formatLine(message)); }

void Fatal(std::string_view message) {
  writeLine(formatLine(message));
  ::_exit(1);
}

}  // namespace quarn::logging
