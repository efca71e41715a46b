// The tenants example's entry point, wired as the service's: configuration, database pool, migrations, HTTP
// server, signals, exit status.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "examples/tenants/routes.h"
#include "internal/config/config.h"
#include "internal/database/migrate.h"
#include "internal/database/pool.h"
#include "internal/errors/error.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/logging/log.h"

namespace quarn {
namespace {

// Absolute, so that the working directory plays no part. The program's own deployment puts its own migrations
// here; they are recorded in the database's schema_migrations by version alone, which is why the program
// needs a database of its own.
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

// What main leaves to the end of the process because a task may still use it: a server its serving task may
// still be inside, and the router and pool that handler calls still running may use. Kept reachable, so that
// a leak checker does not count it as lost, and never destroyed.
struct LeftToProcessEnd {
  httpserver::Server* server = nullptr;
  httpserver::Router* router = nullptr;
  database::Pool* pool = nullptr;
};
LeftToProcessEnd leftToProcessEnd;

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

  // Declared before the server, so that the server, which calls it, is destroyed first.
  auto routed = tenants::ProgramRouter(*db);
  if (!routed) logging::Fatal("Registering routes: " + routed.error().Text());
  std::unique_ptr<httpserver::Router> router = std::move(*routed);
  logging::Info("Handler routes registered");
  // The plain join: an IPv6 literal host must bring its own brackets.
  auto httpServer = std::make_unique<httpserver::Server>(cfg->Server.Host + ":" + cfg->Server.Port, *router);

  // Until here SIGINT and SIGTERM keep their default effect, so a stop during a long migration is immediate.
  auto stop = captureStopSignals();
  if (!stop) logging::Fatal("Capturing signals: " + stop.error().Text());

  // The serving task is detached: the process may end while it still runs. It only ever touches the server
  // inside Serve, and main destroys the server only once Serve has returned (see below).
  auto serveReturned = std::make_shared<std::promise<void>>();
  std::future<void> served = serveReturned->get_future();
  try {
    std::thread([server = httpServer.get(), serveReturned, host = cfg->Server.Host, port = cfg->Server.Port] {
      logging::Info(fmt::format("Starting server on {}:{}", host, port));
      if (auto result = server->Serve(); !result && !result.error().Is(httpserver::ServerClosed())) {
        logging::Fatal("HTTP server failed: " + result.error().Text());
      }
      serveReturned->set_value();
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

  // The stop never waits for the serving task. Once the shutdown has returned, a Serve that was accepting is on
  // its way out, and one that the signal overtook may still be looking up the listen address, for as long as
  // the resolver likes. A server that its task may still be inside is not destroyed under it: it is left, with
  // the router it calls, to the end of the process, which cuts its connections. Otherwise the server's
  // destructor cuts the connections still open as main returns.
  if (served.wait_for(std::chrono::seconds::zero()) != std::future_status::ready) {
    leftToProcessEnd.server = httpServer.release();
    leftToProcessEnd.router = router.release();
  }
  // Connections still active after a failed shutdown may be inside handler calls, which the server's
  // destructor does not wait for and which use the router and, through it, the pool: those two are left to
  // the end of the process as well.
  if (!shut) {
    if (router != nullptr) leftToProcessEnd.router = router.release();
    leftToProcessEnd.pool = db.release();
  }
  return 0;
}
