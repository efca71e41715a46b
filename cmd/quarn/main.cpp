// The service's entry point: configuration, database pool, migrations, HTTP server, signals, exit status.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "internal/config/config.h"
#include "internal/database/migrate.h"
#include "internal/database/pool.h"
#include "internal/errors/error.h"
#include "internal/handler/handler.h"
#include "internal/httpserver/server.h"
#include "internal/logging/log.h"

namespace quarn {
namespace {

// Absolute, so that the working directory plays no part.
constexpr const char* kMigrationPath = "/internal/migration";

// How long the stop waits for requests in flight. Long enough for any request this service answers, and
// short enough that the whole stop fits in the 10 seconds a container runtime grants by default before it
// kills the process (and well inside an orchestrator's usual 30-second grace period).
constexpr std::chrono::seconds kShutdownLimit{8};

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

// Routes SIGINT and SIGTERM into the queue for the rest of the process's life and returns the descriptor to
// read the queued signal from. Dispositions are process-wide and every thread, whenever it was made, sees
// the handler. A process may also inherit the two signals blocked (some supervisors and wrappers start it so),
// and then they would stay pending for ever: they are unblocked on this thread, which lives as long as the
// process, so that there is always a thread to take them.
errors::Result<int> captureStopSignals() {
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
void waitForStopSignal(int readFd) {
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

}  // namespace
}  // namespace quarn

int main() {
  using namespace quarn;

  auto loaded = config::LoadFromEnv();
  if (!loaded) logging::Fatal("Loading config from environment: " + loaded.error().Text());
  const std::unique_ptr<const config::Config> cfg = std::move(*loaded);

  auto opened = database::Open(cfg->Database.URL);
  if (!opened) logging::Fatal("Opening database: " + opened.error().Text());
  // Closed on the normal way out, after the server has stopped; a fatal exit leaves it to the system.
  std::unique_ptr<database::Pool> db = std::move(*opened);

  if (auto migrated = database::Migrate(*db, kMigrationPath); !migrated) {
    logging::Fatal("Running migrations: " + migrated.error().Text());
  }

  // Like the server and the pool, never destroyed: the process ends with handler calls possibly still in it.
  std::unique_ptr<handler::Handler> h = handler::New(*db);
  // The plain join: an IPv6 literal host must bring its own brackets.
  auto httpServer = std::make_unique<httpserver::Server>(cfg->Server.Host + ":" + cfg->Server.Port, *h);

  // Until here SIGINT and SIGTERM keep their default effect, so a stop during a long migration is immediate.
  auto stop = captureStopSignals();
  if (!stop) logging::Fatal("Capturing signals: " + stop.error().Text());

  // The serving task is detached: the process may end while it still runs (see below).
  try {
    std::thread([server = httpServer.get(), host = cfg->Server.Host, port = cfg->Server.Port] {
      logging::Info(fmt::format("Starting server on {}:{}", host, port));
      if (auto result = server->Serve(); !result && !result.error().Is(httpserver::ServerClosed())) {
        logging::Fatal("HTTP server failed: " + result.error().Text());
      }
    }).detach();
  } catch (const std::system_error& e) {
    logging::Fatal(fmt::format("Starting the serving task: {}", e.what()));
  }

  waitForStopSignal(*stop);
  logging::Info("Shutting down gracefully...");

  const auto shutdownDeadline = std::chrono::steady_clock::now() + kShutdownLimit;
  const auto shut = httpServer->Shutdown(shutdownDeadline);
  if (!shut) logging::Info("HTTP server shutdown failed: " + shut.error().Text());
  logging::Info("Server stopped");
  // The deadline is a plain point in time: there is nothing to release.

  (void)db->Close();

  // The stop waits neither for the serving task (a Serve that the signal overtook may still be looking up the
  // listen address, for as long as the resolver likes) nor for handler calls still running after a failed
  // shutdown, which use the server, the handler and the pool. None of them is destroyed under those: the
  // process ends here, running no destructor of any object, static ones included, and the system cuts the
  // connections still open. The log is written line by line, so there is nothing left to flush but stdio.
  std::fflush(nullptr);
  std::_Exit(0);
}
