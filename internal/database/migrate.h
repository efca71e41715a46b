#pragma once

#include <string>
#include <vector>

#include "internal/database/pool.h"
#include "internal/errors/error.h"

namespace quarn::database {

struct Migration {
  std::string Version;
  std::string Description;
  std::string SQL;
};

// Reads every "*.sql" entry of migrationPath that is not a directory, in byte order of names.
[[nodiscard]] errors::Result<std::vector<Migration>> FindMigrations(const std::string& migrationPath);

// Applies, in file-name order and each in a transaction of its own, every migration of migrationPath whose
// version schema_migrations does not hold yet.
[[nodiscard]] errors::Result<> Migrate(Pool& db, const std::string& migrationPath);

}  // namespace quarn::database
