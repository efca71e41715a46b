// Opens the pool and runs Migrate once, as the service's start-up does; bench/migrate.sh times the process.
// Usage: quarn_migrate_bench database-url migration-directory

#include <string>

#include "internal/database/migrate.h"
#include "internal/database/pool.h"
#include "internal/logging/log.h"

int main(int argc, char** argv) {
  using namespace quarn;
  if (argc != 3) logging::Fatal("usage: quarn_migrate_bench database-url migration-directory");
  auto pool = database::Open(argv[1]);
  if (!pool) logging::Fatal("Opening database: " + pool.error().Text());
  if (auto migrated = database::Migrate(**pool, argv[2]); !migrated) {
    logging::Fatal("Running migrations: " + migrated.error().Text());
  }
  return 0;
}
