// SIGINT and SIGTERM routed into a queue that holds one signal, and the wait on it.
#include "internal/stopsignal/stopsignal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace quarn::stopsignal {
namespace {

// The stop signal queue holds one signal. The handler may run on any thread, at any moment, so it does only
// what is safe there: one atomic exchange and one write to a pipe whose write end never blocks. A signal
// that finds the queue full is dropped, which makes every signal after the first one a no-op.
std::atomic<bool> stopQueued{false};
static_assert(std::atomic<bool>::is_always_lock_free);
int stopWriteFd = -1;

extern "C" void queueStopSignal(int sig) {
  if (stopQueued.exchange(true)) return;
  const int savedErrno = errno;
  const auto value = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(stopWriteFd, &value, 1);
  errno = savedErrno;
}

errors::Error systemError(std::string_view what) {
  return errors::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

// Routes SIGINT and SIGTERM into the queue for the rest of the process's life and returns the descriptor to
// read the queued signal from. Dispositions are process-wide and every thread, whenever it was made, sees
// the handler. A process may also inherit the two signals blocked (some supervisors and wrappers start it so),
// and then they would stay pending for ever: they are unblocked on this thread, which lives as long as the
// process, so that there is always a thread to take them.
errors::Result<int> Capture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(systemError("creating the signal pipe"));
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return std::unexpected(systemError("configuring the signal pipe"));
  stopWriteFd = fds[1];
  struct sigaction action {};
  action.sa_handler = queueStopSignal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (const int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      return std::unexpected(systemError(fmt::format("registering a handler for signal {}", sig)));
    }
    sigaddset(&stopSignals, sig);
  }
  // After the handler is in place, so that a signal pending since the start is queued, not fatal.
  if (const int err = ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr); err != 0) {
    errno = err;
    return std::unexpected(systemError("unblocking the stop signals"));
  }
  return fds[0];
}

// Blocks until the queue holds a signal and takes it out; which one it is makes no difference.
void Wait(int readFd) {
  // Waits in poll, not in read: ThreadSanitizer runs a signal handler only when the thread it interrupted is
  // in a call it knows to block, which poll is and a pipe read (in its GCC 12 runtime) is not. Blocked in
  // read, the main thread would hold back the very handler that is to wake it.
  pollfd ready{readFd, POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
  unsigned char sig = 0;
  while (::read(readFd, &sig, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace quarn::stopsignal
