// The tenants example's entry point, wired as the service's: configuration, database pool, migrations, HTTP
// server, signals, exit status.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "internal/stopsignal/stopsignal.h"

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
  auto routed = tenants::ProgramRouter(*db);
  if (!routed) logging::Fatal("Registering routes: " + routed.error().Text());
  std::unique_ptr<httpserver::Router> router = std::move(*routed);
  logging::Info("Handler routes registered");
  // The plain join: an IPv6 literal host must bring its own brackets.
  auto httpServer = std::make_unique<httpserver::Server>(cfg->Server.Host + ":" + cfg->Server.Port, *router);

  // Until here SIGINT and SIGTERM keep their default effect, so a stop during a long migration is immediate.
  auto stop = stopsignal::Capture();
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

  stopsignal::Wait(*stop);
  logging::Info("Shutting down gracefully...");

  const auto shutdownDeadline = std::chrono::steady_clock::now() + kShutdownLimit;
  const auto shut = httpServer->Shutdown(shutdownDeadline);
  if (!shut) logging::Info("HTTP server shutdown failed: " + shut.error().Text());
  logging::Info("Server stopped");
  // The deadline is a plain point in time: there is nothing to release.

  (void)db->Close();

  // As the service's: neither the serving task nor handler calls still running after a failed shutdown are
  // waited for, and nothing they use is destroyed under them. The process ends here without running any
  // destructor, static ones included.
  std::fflush(nullptr);
  std::_Exit(0);
}
