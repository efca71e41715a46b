// The service's entry point: configuration, database pool, migrations, HTTP server, signals, exit status.
#include <memory>

#include "internal/database/pool.h"
#include "internal/handler/handler.h"
#include "internal/httpserver/server.h"
#include "internal/logging/log.h"
#include "internal/program/program.h"

int main() {
  using namespace quarn;

  const program::Started started = program::Start();
  const config::Config& cfg = *started.cfg;
  database::Pool& db = *started.db;

  // Like the server and the pool, never destroyed: the process ends with handler calls possibly still in it.
  std::unique_ptr<handler::Handler> h = handler::New(db);
  // The plain join: an IPv6 literal host must bring its own brackets.
  auto httpServer = std::make_unique<httpserver::Server>(cfg.Server.Host + ":" + cfg.Server.Port, *h);

  // Until here SIGINT and SIGTERM keep their default effect, so a stop during a long migration is immediate.
  program::ServeUntilStopped(*httpServer, cfg, db);
}
