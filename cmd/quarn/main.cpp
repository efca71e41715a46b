// The service's entry point: configuration, database pool, migrations, HTTP server, signals, exit status.
#include <chrono>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/database/migrate.h"
#include "internal/database/pool.h"
#include "internal/errors/error.h"
#include "internal/handler/handler.h"
#include "internal/httpserver/server.h"
#include "internal/logging/log.h"
#include "internal/program/program.h"

namespace quarn {
namespace {

// Absolute, so that the working directory plays no part.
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
  std::unique_ptr<handler::Handler> h = handler::New(*db);
  // The plain join: an IPv6 literal host must bring its own brackets.
  auto httpServer = std::make_unique<httpserver::Server>(cfg->Server.Host + ":" + cfg->Server.Port, *h);

  // Until here SIGINT and SIGTERM keep their default effect, so a stop during a long migration is immediate.
  program::ServeUntilStopped(*httpServer, *cfg, *db, kShutdownLimit);
}
