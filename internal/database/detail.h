#pragma once

// Declarations private to the database component, shared by its sources and its tests.

#include <string>
#include <string_view>

#include "internal/database/migrate.h"
#include "internal/database/pool.h"
#include "internal/errors/error.h"

namespace quarn::database {

// Makes the Migration of one file: the version and description come from filename (a bare name, without
// any directory), the SQL from the Up sections of content. Cannot fail.
Migration parseMigration(std::string_view content, std::string_view filename);

// The table that the migrations are recorded in: its name, qualified by its schema and quoted, and its OID.
struct RecordTable {
  std::string Name;
  std::string Oid;
};

// name as it goes into a log line (one line per event): every byte below 0x20 and 0x7F as \n, \r, \t or \xHH,
// every other byte unchanged.
std::string escapeName(std::string_view name);

// Applies m on a connection of db: its SQL and its row in schema_migrations in one transaction, which the SQL
// may not end or replace, and with the session reset in it before the row, so that nothing the SQL set in the
// session outlives the migration. table: the schema_migrations table that Migrate found or created. Every
// failure comes with its context ("executing migration %s: %w" and the others of Migrate), and the connection is then closed instead of being reused.
[[nodiscard]] errors::Result<> applyMigration(Pool& db, const Migration& m, const RecordTable& table);

// message with every form of the password that conninfo holds replaced by "xxxxx", and likewise the passphrase
// of the client's key ("sslpassword"): for a URL the password of its user information as given and
// percent-decoded, and a "password" or "sslpassword" query parameter; for a keyword string the value after
// "password=" or "sslpassword=" up to the next keyword, unquoted blanks included. Inside double quotes, where
// libpq cites the text it could not parse, the pieces of such a secret go as well.
std::string redactPassword(std::string message, std::string_view conninfo);

}  // namespace quarn::database
