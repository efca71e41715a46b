#pragma once

#include <string>
#include <vector>

#include "internal/database/pool.h"
#include "internal/errors/error.h"

namespace quarn::database {

// One migration as read from one file, its three fields byte strings taken as they stand.
struct Migration {
  std::string Version;      // the file name before its first "_"; empty when there is none
  std::string Description;  // the text between the first and the second "_" (or up to ".sql")
  std::string SQL;          // the lines of the file's Up sections, each followed by a line feed
};

// The root cause of "executing migration %s: %w" when a migration's SQL ended the transaction it runs in
// (COMMIT, ROLLBACK, END, PREPARE TRANSACTION) or put another in its place (COMMIT AND CHAIN, COMMIT; BEGIN);
// recognised by identity. The context in front of it says what became of the statements.
const errors::Error& TransactionLeft();

// Reads every "*.sql" entry of migrationPath that the listing does not report as a directory, in byte order of
// names. Fails with "reading migration directory: %w" when the directory cannot be listed, and with
// "reading migration file %s: %w" (the bare name) at the first file that cannot be read; the list is then empty.
[[nodiscard]] errors::Result<std::vector<Migration>> FindMigrations(const std::string& migrationPath);

// Applies, in file-name order and each in a transaction of its own together with its row in
// schema_migrations, every migration of migrationPath whose version schema_migrations does not hold yet. The
// table is the one that the search path finds, else the only one elsewhere with the record's columns (several:
// "creating schema_migrations table: %w"), else a new one; from then on it is named by its schema.
// Every file is read before the first statement. A migration's SQL may not end its transaction, and each one
// starts with the session as the connection was made: what one sets in its session (settings, role,
// temporary tables, prepared statements, cursors, LISTEN, advisory locks) is undone before its row is
// recorded. The first failure ends the run; migrations committed before it stay applied. Logs what it finds,
// skips and applies.
[[nodiscard]] errors::Result<> Migrate(Pool& db, const std::string& migrationPath);

}  // namespace quarn::database
