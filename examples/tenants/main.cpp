// The tenants example's entry point, wired as the service's: configuration, database pool, migrations, HTTP
// server, signals, exit status.
#include <memory>

#include "examples/tenants/routes.h"
#include "examples/tenants/tenants.h"
#include "internal/database/pool.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/logging/log.h"
#include "internal/program/program.h"

int main() {
  using namespace quarn;

  // The program's own deployment puts its own migrations in /internal/migration; they are recorded in the
  // database's schema_migrations by version alone, which is why the program needs a database of its own.
  const program::Started started = program::Start(tenants::kPoolLimits);
  const config::Config& cfg = *started.cfg;
  database::Pool& db = *started.db;

  // Like the server and the pool, never destroyed: the process ends with handler calls possibly still in it.
  auto routed = tenants::ProgramRouter(db);
  if (!routed) logging::Fatal("Registering routes: " + routed.error().Text());
  std::unique_ptr<httpserver::Router> router = std::move(*routed);
  logging::Info("Handler routes registered");
  // The plain join: an IPv6 literal host must bring its own brackets.
  auto httpServer = std::make_unique<httpserver::Server>(cfg.Server.Host + ":" + cfg.Server.Port, *router);

  // Until here SIGINT and SIGTERM keep their default effect, so a stop during a long migration is immediate.
  program::ServeUntilStopped(*httpServer, cfg, db);
}
