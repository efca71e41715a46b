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

// The table that the migrations are recorded in: its name, qualified by its schema and quoted.
struct RecordTable {
  std::string Name;
};

// name as it goes into a log line (one line per event): every byte below 0x20 and 0x7F as \n, \r, \t or \xHH,
// every other byte unchanged.
std::string escapeName(std::string_view name);

// Applies m on a connection of db: its SQL and its row in the record table in one transaction, which the SQL
// may not end or replace, with the identity and search_path reset before the row and the deferred triggers and
// the whole session reset after it, so that nothing the SQL (or a trigger on the table) set in the session
// outlives the migration; the row must be written, one row into that table. table: the schema_migrations table that Migrate found or created. Every
// failure comes with its context ("executing migration %s: %w" and the others of Migrate), and the connection is then closed instead of being reused.
[[nodiscard]] errors::Result<> applyMigration(Pool& db, const Migration& m, const RecordTable& table);

// Whether sql may be sent in a pipeline behind statements that have not ended (see Pool), by its first word,
// blanks and comments before it skipped: SELECT, INSERT, UPDATE, DELETE, MERGE, WITH, VALUES or TABLE, in any
// letter case.
bool pipelinable(std::string_view sql) noexcept;

// message with every form of the password that conninfo holds replaced by "xxxxx", and likewise the passphrase
// of the client's key ("sslpassword"): for a URL everything between the user information's first ":" and the last
// "@" of the whole string, as given and percent-decoded, and a "password" or "sslpassword" query parameter; for a
// keyword string the value after "password=" or "sslpassword=" up to the next libpq keyword, unquoted blanks
// included. Every piece that libpq may cut such a secret into at its delimiters goes wherever it appears when it
// has three characters or more, and inside libpq's double quotes when shorter.
std::string redactPassword(std::string message, std::string_view conninfo);

}  // namespace quarn::database
