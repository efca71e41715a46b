/*
 * Checks migration runs end to end against a real PostgreSQL server, and the reading and parsing
 * of migration files on their own. A test writes files into a temporary directory, lets Migrate
 * run over it through a pool, and then asks the database through a separate handle which rows,
 * tables and locks are left. Many tests loop over a table of cases holding the input and the
 * expected error, log or state; a case normally gets its own directory and fresh database, so its
 * outcome does not hang on the cases before it. The expected message prefixes tell at which step a
 * run failed.
 */
#include "internal/database/migrate.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/detail.h"
#include "internal/logging/testing.h"
#include "internal/pgtest/pgtest.h"

namespace quarn::database {
namespace {

namespace fs = std::filesystem;

// A directory of its own under /tmp, removed with its contents when the object goes.
class TempDir {
 public:
  // mkdtemp replaces the six X in place with a unique ending, so the template has to be a writable
  // array, and path_ is taken from it after the call. A failure is reported to the running test
  // but does not throw, because a constructor cannot use the ASSERT macros, which return early.
  TempDir() {
    char tmpl[] = "/tmp/quarn_migrate_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error_code reports a failed removal in ec instead of throwing; an
    // exception leaving a destructor would end the whole test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // The object owns its directory: a copy would remove it at the end of the copy's life while the
  // first object still hands out its path.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

  // Creates the file or replaces its content, which tests use to change a migration between two
  // runs. The length comes from the view, so content may hold NUL bytes. A name with a "/" needs
  // its directory made by Mkdir first.
  void Write(const std::string& name, std::string_view content) const {
    std::ofstream out(Join(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "writing " << Join(name);
  }
  void Mkdir(const std::string& name) const {
    std::error_code ec;
    fs::create_directory(Join(name), ec);
    if (ec) ADD_FAILURE() << "mkdir " << name << ": " << ec.message();
  }
  // Takes the target first and the link's name second, like create_symlink. The target need not
  // exist, which is how the dangling links of the failure cases are made; it is used as given, not
  // joined to the directory.
  void Symlink(const std::string& target, const std::string& name) const {
    std::error_code ec;
    fs::create_symlink(target, Join(name), ec);
    if (ec) ADD_FAILURE() << "symlink " << name << ": " << ec.message();
  }

 private:
  std::string path_;
};

struct File {
  std::string name, content;
};

// Wraps sql as a whole migration file: upOnly("A") gives an Up line, "A", a Down line and "SELECT
// 1;", from which parsing takes "A" and one line feed. Because the Down marker follows, the file's
// last line feed adds no empty line to the SQL.
std::string upOnly(std::string_view sql) { return fmt::format("-- +goose Up\n{}\n-- +goose Down\nSELECT 1;\n", sql); }

// The rows of schema_migrations as "version|description", in version order, or "<no table>".
std::string recordedRows(const pgtest::TestDatabase& db) {
  // to_regclass gives NULL for a name it cannot find, where a plain SELECT from a missing table
  // would be an error. In the query below, format would print a NULL as nothing, so coalesce
  // spells it out: "003|" is an empty description, "003|<null>" a missing one. The outer coalesce
  // turns the NULL that string_agg gives for an empty table into "".
  if (db.Query("SELECT to_regclass('schema_migrations') IS NULL") == "t") return "<no table>";
  return db.Query(
      "SELECT coalesce(string_agg(format('%s|%s', coalesce(version::text, '<null>'), coalesce(description::text, "
      "'<null>')), "
      "',' ORDER BY version), '') FROM schema_migrations");
}

// The process id of the server backend behind the pool's connection. Two equal ids mean the same
// session, which is how a test proves that a connection was kept and not replaced. On failure it
// gives -1, which no backend has.
std::int64_t backendPid(Pool& pool) {
  auto pid = pool.QueryInt64("SELECT pg_backend_pid()", {});
  EXPECT_TRUE(pid.has_value()) << pid.error().Text();
  return pid.value_or(-1);
}

// Opens a pool for this one run, so that two calls act like two starts of the service. A failure
// of Open comes back in the same way as one of Migrate; the callers tell them apart by the error's
// prefix. A test that has to ask the session afterwards opens the pool itself instead.
errors::Result<> migrateAt(const std::string& url, const std::string& path) {
  auto pool = Open(url);
  if (!pool) return std::unexpected(pool.error());
  return Migrate(**pool, path);
}

// Runs Migrate over path and gives its outcome and the log lines of the run, without the pool's own.
std::pair<errors::Result<>, std::vector<std::string>> migrateLogged(Pool& pool, const std::string& path) {
  // The capture begins after the caller has opened the pool and has to stand before Migrate, or
  // the first lines of the run would be lost. The messages are fetched while the capture object is
  // still alive.
  logging::CapturedStderr captured;
  errors::Result<> result = Migrate(pool, path);
  return {std::move(result), captured.Messages()};
}

TEST(ParseMigration, TakesVersionAndDescriptionFromName) {
  struct Case {
    std::string_view name, version, description;
  };
  // The version ends at the first "_" and the description at the second, so "005_a_b_c.sql" gives
  // "005" and "a" and the rest is dropped; two "_" in a row give an empty description. Without a
  // second "_" one ".sql" ending is cut, so "007_x.sql.sql" keeps "x.sql". A name with no "_"
  // gives neither part, while "_init.sql" has a description but an empty version.
  constexpr Case kCases[] = {
      {"001_create_users.sql", "001", "create"},
      {"002_seed.sql", "002", "seed"},
      {"003__notes.sql", "003", ""},
      {"004_.sql", "004", ""},
      {"_init.sql", "", "init"},
      {"init.sql", "", ""},
      {".sql", "", ""},
      {"005_a_b_c.sql", "005", "a"},
      {"006_CreateCertificates.sql", "006", "CreateCertificates"},
      {"007_x.sql.sql", "007", "x.sql"},
      {"008_caf\xc3\xa9.sql", "008", "caf\xc3\xa9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Migration m = parseMigration(/*content=*/"", c.name);
    EXPECT_EQ(m.Version, c.version);
    EXPECT_EQ(m.Description, c.description);
  }
}

TEST(ParseMigration, TakesSQLFromUpSections) {
  struct Case {
    std::string_view name, content, sql;
  };
  // Content is split at line feeds and each kept line gets one back. "CREATE TABLE a;" with a
  // final line feed therefore yields a second, empty piece and ends in two line feeds; if a Down
  // marker follows, that empty piece falls into the Down section and is dropped. A marker line
  // switches the section and is itself left out, with whatever else stands on it.
  constexpr Case kCases[] = {
      {"up then down", "-- +goose Up\nCREATE TABLE a;\n-- +goose Down\nDROP TABLE a;\n", "CREATE TABLE a;\n"},
      {"final line feed gives two", "-- +goose Up\nCREATE TABLE a;\n", "CREATE TABLE a;\n\n"},
      {"no final line feed", "-- +goose Up\nCREATE TABLE a;", "CREATE TABLE a;\n"},
      {"lines before the first marker dropped", "-- a comment\nSELECT 0;\n-- +goose Up\nA", "A\n"},
      {"marker anywhere in a line, the line dropped whole", "SELECT 0; -- +goose Up here\nA", "A\n"},
      {"Down marker anywhere in a line", "-- +goose Up\nA\nSELECT 0; -- +goose Down\nB", "A\n"},
      {"both markers: Up wins", "-- +goose Down -- +goose Up\nA", "A\n"},
      {"several Up sections join in order", "-- +goose Up\nA\n-- +goose Down\nB\n-- +goose Up\nC", "A\nC\n"},
      {"Up marker twice in a row", "-- +goose Up\nA\n-- +goose Up\nB", "A\nB\n"},
      {"CRLF kept", "-- +goose Up\r\nA\r\nB\r\n", "A\r\nB\r\n\n"},
      {"no Up marker", "CREATE TABLE a;\n", ""},
      {"only a Down section", "-- +goose Down\nDROP TABLE a;\n", ""},
      {"empty file", "", ""},
      {"markers are case-sensitive", "-- +goose up\nA\n-- +goose UP\nB\n", ""},
      {"other annotations pass as comments",
       "-- +goose Up\n-- +goose StatementBegin\nA;\n-- +goose StatementEnd\n-- +goose NO TRANSACTION\n",
       "-- +goose StatementBegin\nA;\n-- +goose StatementEnd\n-- +goose NO TRANSACTION\n\n"},
      {"a near miss is no marker", "--+goose Up\nA\n", ""},
      {"lines kept untrimmed", "-- +goose Up\n\tA  \n\n  B", "\tA  \n\n  B\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMigration(c.content, "001_a.sql").SQL, c.sql);
  }
}

TEST(FindMigrations, ReadsSQLFilesInByteOrderOfNames) {
  // Bytes decide the order: "." sorts before the digits and "1" before "9", so ".sql" comes first
  // and "9_a.sql" last, after 10, 11 and 12. The entries with ".SQL", ".sql.bak" or no ending must
  // not show up, nor the directory "3_dir.sql", nor the file inside it, since the listing does not
  // descend.
  TempDir dir;
  dir.Write("9_a.sql", "-- +goose Up\nSELECT 9;");
  dir.Write("10_b.sql", "-- +goose Up\nSELECT 10;");
  dir.Write(".sql", "-- +goose Up\nSELECT 0;");
  dir.Write("001_a.SQL", "-- +goose Up\nSELECT 'upper case';");
  dir.Write("002_b.sql.bak", "");
  dir.Write("README", "");
  dir.Mkdir("3_dir.sql");
  dir.Write("3_dir.sql/001_inside.sql", "-- +goose Up\nSELECT 'inside';");
  dir.Symlink(dir.Join("9_a.sql"), "11_link.sql");  // a link to a file is read like the file
  dir.Symlink("/dev/null", "12_null.sql");           // reads as an empty file, as it always has

  auto migrations = FindMigrations(dir.Path());
  ASSERT_TRUE(migrations.has_value()) << migrations.error().Text();
  std::vector<std::string> seen;
  // Joining the three fields lets one comparison check content, number and order together. The
  // link gives "11|link|SELECT 9;": version and description come from the link's own name, the SQL
  // from the file it points to.
  for (const Migration& m : *migrations) seen.push_back(m.Version + "|" + m.Description + "|" + m.SQL);
  const std::vector<std::string> want = {
      "||SELECT 0;\n",
      "10|b|SELECT 10;\n",
      "11|link|SELECT 9;\n",
      "12|null|",
      "9|a|SELECT 9;\n",
  };
  EXPECT_EQ(seen, want);
}

TEST(FindMigrations, FailsWithContextNamingWhatCouldNotBeRead) {
  struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> setUp;  // gives the path to list
    std::string wantText;                              // the error's contexts, before the file system's text
  };
  // The first two cases fail while listing, before a file is opened. The other two fail at a
  // single file: the dangling link although 001 before it was readable, and the link to a
  // directory because it is listed as a link, unlike a real directory of such a name, which is
  // skipped.
  const Case kCases[] = {
      {"missing directory", [](const TempDir& d) { return d.Join("missing"); }, "reading migration directory: "},
      {"not a directory",
       [](const TempDir& d) {
         d.Write("file", "");
         return d.Join("file");
       },
       "reading migration directory: "},
      {"dangling symlink, after a readable file",
       [](const TempDir& d) {
         d.Write("001_a.sql", "-- +goose Up\nSELECT 1;");
         d.Symlink(d.Join("nowhere"), "002_b.sql");
         d.Write("003_c.sql", "-- +goose Up\nSELECT 3;");
         return d.Path();
       },
       "reading migration file 002_b.sql: "},
      {"symlink to a directory",
       [](const TempDir& d) {
         d.Mkdir("sub");
         d.Symlink(d.Join("sub"), "001_a.sql");
         return d.Path();
       },
       "reading migration file 001_a.sql: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The path is also what the cause has to mention further down. For a listing failure it is the
    // very path that could not be listed; for a file failure it is the directory, which is the
    // front part of the file's own path.
    const std::string path = c.setUp(dir);
    auto migrations = FindMigrations(path);
    ASSERT_FALSE(migrations.has_value());
    const errors::Error& err = migrations.error();
    EXPECT_TRUE(err.Text().starts_with(c.wantText)) << err.Text();
    // The file system's error stays reachable as the cause, and says which path it concerns.
    ASSERT_TRUE(err.Cause().has_value());
    EXPECT_NE(err.Cause()->Text().find(path), std::string::npos) << err.Cause()->Text();
  }
}

TEST(Migrate, AppliesPendingMigrationsOnceAndSkipsThemOnTheNextRun) {
  QUARN_FRESH_DATABASE(db);
  TempDir dir;
  // The second file depends on the first one's table, and the third has only a Down section.
  // Running that section would drop users, so the count of two users at the end also shows that it
  // was left alone.
  dir.Write("001_create_users.sql", upOnly("CREATE TABLE users (id int PRIMARY KEY, name text);"));
  dir.Write("002_seed.sql", upOnly("INSERT INTO users VALUES (1, 'a'), (2, 'b');"));
  dir.Write("003__notes.sql", "-- +goose Down\nDROP TABLE users;\n");
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();

  auto [first, firstLog] = migrateLogged(**pool, dir.Path());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(firstLog, (std::vector<std::string>{
                          "Found 3 migration(s), running up...",
                          "Applied migration 001: create",
                          "Applied migration 002: seed",
                          "Applied migration 003: ",
                          "Migrations completed successfully",
                      }));
  EXPECT_EQ(recordedRows(*db), "001|create,002|seed,003|");
  // An empty description is an empty text, not NULL, and applied_at comes from the column default.
  EXPECT_EQ(db->Query("SELECT count(*) FROM schema_migrations WHERE description IS NULL OR applied_at IS NULL"), "0");
  EXPECT_EQ(db->Query("SELECT count(*) FROM schema_migrations WHERE applied_at > now() + interval '1 minute' OR "
                      "applied_at < now() - interval '1 hour'"),
            "0");
  // Taken before the second run and compared after it: equal times show that skipping a migration
  // does not rewrite its row, which a check of versions and descriptions alone could not tell.
  const std::string appliedAt = db->Query("SELECT string_agg(applied_at::text, ',') FROM schema_migrations");

  // The same pool and directory again. A second execution of 001 would fail on the existing table
  // and one of 002 on the primary key, so success here already means that neither SQL was sent
  // again.
  auto [second, secondLog] = migrateLogged(**pool, dir.Path());
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(secondLog, (std::vector<std::string>{
                           "Found 3 migration(s), running up...",
                           "Migration 001 already applied, skipping",
                           "Migration 002 already applied, skipping",
                           "Migration 003 already applied, skipping",
                           "Migrations completed successfully",
                       }));
  EXPECT_EQ(db->Query("SELECT count(*) FROM users"), "2");
  EXPECT_EQ(db->Query("SELECT string_agg(applied_at::text, ',') FROM schema_migrations"), appliedAt);
}

TEST(Migrate, FileNamesDecideOrderAndWhatCountsAsApplied) {
  struct Case {
    std::string name;
    std::vector<File> files;
    std::vector<std::string> dirs;
    std::vector<std::string> log;
    std::string rows;
    std::string check, checkWant;  // a query on the database afterwards and its answer
  };
  // Where versions collide, the first name in byte order wins: "_" sorts before "i" and "s", so
  // "_init.sql" takes the empty version and the two names without "_" are skipped. In the 9 and 10
  // case the file 10_b.sql creates the table that 9_a.sql fills, so numeric order would fail
  // instead of passing by luck. The Down cases drop a table that does not exist, which would be an
  // error if it ran.
  const Case kCases[] = {
      {"duplicate versions: the second never runs",
       {{"001_a.sql", upOnly("CREATE TABLE a (x int);")}, {"001_b.sql", upOnly("CREATE TABLE b (x int);")}},
       {},
       {"Found 2 migration(s), running up...", "Applied migration 001: a", "Migration 001 already applied, skipping",
        "Migrations completed successfully"},
       "001|a",
       "SELECT to_regclass('a') IS NOT NULL AND to_regclass('b') IS NULL",
       "t"},
      {"names without \"_\" share the empty version",
       {{"init.sql", upOnly("CREATE TABLE i (x int);")},
        {"setup.sql", upOnly("CREATE TABLE s (x int);")},
        {"_init.sql", upOnly("CREATE TABLE u (x int);")}},
       {},
       {"Found 3 migration(s), running up...", "Applied migration : init", "Migration  already applied, skipping",
        "Migration  already applied, skipping", "Migrations completed successfully"},
       "|init",
       "SELECT to_regclass('u') IS NOT NULL AND to_regclass('i') IS NULL AND to_regclass('s') IS NULL",
       "t"},
      {"byte order, not numeric order",
       {{"9_a.sql", upOnly("INSERT INTO seen VALUES ('9');")},
        {"10_b.sql", upOnly("CREATE TABLE seen (v text, at serial); INSERT INTO seen VALUES ('10');")}},
       {},
       {"Found 2 migration(s), running up...", "Applied migration 10: b", "Applied migration 9: a",
        "Migrations completed successfully"},
       "10|b,9|a",
       "SELECT string_agg(v, ',' ORDER BY at) FROM seen",
       "10,9"},
      {"no Up section: recorded all the same",
       {{"001_down.sql", "-- +goose Down\nDROP TABLE nothing;\n"}, {"002_plain.sql", "DROP TABLE nothing;\n"}},
       {},
       {"Found 2 migration(s), running up...", "Applied migration 001: down", "Applied migration 002: plain",
        "Migrations completed successfully"},
       "001|down,002|plain",
       "",
       ""},
      {"comments only in the Up section",
       {{"001_c.sql", "-- +goose Up\n-- nothing yet\n/* still nothing */\n"}},
       {},
       {"Found 1 migration(s), running up...", "Applied migration 001: c", "Migrations completed successfully"},
       "001|c",
       "",
       ""},
      {"CRLF line ends",
       {{"001_crlf.sql", "-- +goose Up\r\nCREATE TABLE crlf (x int);\r\nINSERT INTO crlf VALUES (1);\r\n"}},
       {},
       {"Found 1 migration(s), running up...", "Applied migration 001: crlf", "Migrations completed successfully"},
       "001|crlf",
       "SELECT count(*) FROM crlf",
       "1"},
      {"empty directory", {}, {}, {"No migration files found"}, "<no table>", "", ""},
      {"nothing that counts as a migration",
       {{"001_a.SQL", upOnly("CREATE TABLE a (x int);")}, {"README.md", "notes"}},
       {"002_b.sql"},
       {"No migration files found"},
       "<no table>",
       "",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    TempDir dir;
    for (const File& f : c.files) dir.Write(f.name, f.content);
    for (const std::string& d : c.dirs) dir.Mkdir(d);
    auto pool = Open(db->URL());
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();

    auto [result, log] = migrateLogged(**pool, dir.Path());
    // An ASSERT that fails leaves the whole test, with the remaining cases not run, whereas the
    // EXPECT checks below let the loop go on. It is used where the later checks would make no
    // sense.
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(recordedRows(*db), c.rows);
    // An empty check means that the log and the rows say enough about the case; its checkWant is
    // then not looked at.
    if (!c.check.empty()) {
      EXPECT_EQ(db->Query(c.check), c.checkWant) << c.check;
    }
  }
}

TEST(Migrate, FailsWithContextAndKeepsWhatWasCommittedBefore) {
  struct Case {
    std::string name;
    std::string setUpSQL;  // run on the database first
    std::vector<File> files;
    std::vector<std::pair<std::string, std::string>> symlinks;  // name, target
    std::string urlParams;                                      // appended to the test database's URL
    // The prefix names the step that failed and the SQLSTATE the server's reason. An empty code
    // stands for failures that did not come from the server, such as an unreadable file, and the
    // error's own Code() must then be empty too.
    std::string wantPrefix, wantCode;
    std::string rows;
    std::string check, checkWant;
  };
  // The cases go through the steps of a run: finding files, creating the table, checking,
  // executing, recording, committing. The step can differ from the cause's place in the SQL: two
  // equal values under a deferred unique constraint pass the INSERT and fail as "committing". The
  // string with the NUL byte is given its length, 23 + 1 + 23 = 47, because a plain literal would
  // end at the NUL and lose the second table.
  const Case kCases[] = {
      {"third statement fails: the first two roll back with it",
       "",
       {{"001_a.sql", upOnly("CREATE TABLE a (x int);")},
        {"002_b.sql", upOnly("CREATE TABLE b1 (x int);\nCREATE TABLE b2 (x int);\nINSERT INTO missing VALUES (1);")},
        {"003_c.sql", upOnly("CREATE TABLE c (x int);")}},
       {},
       "",
       "executing migration 002: ERROR: relation \"missing\" does not exist",
       "42P01",
       "001|a",
       "SELECT to_regclass('a') IS NOT NULL AND to_regclass('b1') IS NULL AND to_regclass('b2') IS NULL AND "
       "to_regclass('c') IS NULL",
       "t"},
      {"a statement refused inside a transaction block",
       "",
       {{"001_t.sql", upOnly("CREATE TABLE t (x int);")},
        {"002_concurrently.sql", upOnly("CREATE INDEX CONCURRENTLY t_x ON t (x);")}},
       {},
       "",
       "executing migration 002: ERROR: CREATE INDEX CONCURRENTLY cannot run inside a transaction block",
       "25001",
       "001|t",
       "SELECT to_regclass('t_x') IS NULL",
       "t"},
      {"the table cannot be created",
       "",
       {{"001_a.sql", upOnly("CREATE TABLE a (x int);")}},
       {},
       "&options=-c%20default_transaction_read_only%3Don",
       "creating schema_migrations table: ERROR: ",
       "25006",
       "<no table>",
       "",
       ""},
      {"the count query fails",
       "CREATE TABLE schema_migrations (version int PRIMARY KEY, description text)",
       {{"abc_a.sql", upOnly("CREATE TABLE a (x int);")}},
       {},
       "",
       "checking migration abc: ERROR: invalid input syntax for type integer",
       "22P02",
       "",
       "SELECT to_regclass('a') IS NULL",
       "t"},
      {"the record collides with a row the migration wrote",
       "",
       {{"001_a.sql", upOnly("CREATE TABLE a (x int);\nINSERT INTO schema_migrations (version) VALUES ('001');")}},
       {},
       "",
       "recording migration 001: ERROR: duplicate key value violates unique constraint",
       "23505",
       "",
       "SELECT to_regclass('a') IS NULL",
       "t"},
      {"the commit fails on a deferred constraint",
       "",
       {{"001_a.sql", upOnly("CREATE TABLE a (x int);")},
        {"002_d.sql", upOnly("CREATE TABLE d (x int UNIQUE DEFERRABLE INITIALLY DEFERRED);\n"
                             "INSERT INTO d VALUES (1), (1);")}},
       {},
       "",
       "committing migration 002: ERROR: duplicate key value violates unique constraint",
       "23505",
       "001|a",
       "SELECT to_regclass('d') IS NULL",
       "t"},
      // The SQL may choose its transaction's mode, and then lives with it.
      {"a read-only transaction cannot take the record",
       "",
       {{"001_ro.sql", upOnly("SET TRANSACTION READ ONLY; SELECT 1;")}},
       {},
       "",
       "recording migration 001: ERROR: cannot execute INSERT in a read-only transaction",
       "25006",
       "",
       "",
       ""},
      {"a NUL byte in the SQL, which the server cannot receive: none of the file runs",
       "",
       {{"001_a.sql", upOnly(std::string("CREATE TABLE a (x int);\0CREATE TABLE b (x int);", 47))}},
       {},
       "",
       "executing migration 001: the statement text holds a NUL byte",
       "",
       "",
       "SELECT to_regclass('a') IS NULL AND to_regclass('b') IS NULL",
       "t"},
      {"an unreadable file after pending ones: the database untouched",
       "",
       {{"001_a.sql", upOnly("CREATE TABLE a (x int);")}},
       {{"002_b.sql", "/nonexistent/002_b.sql"}},
       "",
       "finding migrations: reading migration file 002_b.sql: ",
       "",
       "<no table>",
       "SELECT to_regclass('a') IS NULL",
       "t"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    if (!c.setUpSQL.empty()) db->Query(c.setUpSQL);
    TempDir dir;
    for (const File& f : c.files) dir.Write(f.name, f.content);
    // The pairs hold the link's name first, while Symlink wants the target first, hence the
    // swapped arguments.
    for (const auto& [name, target] : c.symlinks) dir.Symlink(target, name);

    // urlParams begins with "&", so it relies on the database's URL already having a query part.
    // The extra options apply to the run's pool; the checks below go through db, whose sessions
    // are not affected by them.
    const errors::Result<> result = migrateAt(db->URL() + c.urlParams, dir.Path());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Text().starts_with(c.wantPrefix)) << result.error().Text();
    EXPECT_EQ(result.error().Code(), c.wantCode) << result.error().Text();
    if (!c.wantCode.empty()) {
      EXPECT_TRUE(result.error().Text().ends_with(fmt::format(" (SQLSTATE {})", c.wantCode))) << result.error().Text();
    }
    // After a failure the rows must be those of the migrations committed before it: "001|a" when
    // 002 failed, "" when the table was made but 001 failed, and "<no table>" when the run ended
    // before or while creating it.
    EXPECT_EQ(recordedRows(*db), c.rows);
    if (!c.check.empty()) {
      EXPECT_EQ(db->Query(c.check), c.checkWant) << c.check;
    }
  }
}

// Whatever a migration's SQL does to the transaction it runs in, PostgreSQL itself decides whether it is still
// that transaction: one that it ended or replaced fails, and is not recorded.
TEST(Migrate, SQLThatEndsOrReplacesItsTransactionFailsAndIsNotRecorded) {
  // Added behind a migration's SQL, the block raises an exception, and so fails the migration,
  // unless the transaction really is serializable. PostgreSQL accepts a change of the isolation
  // level only before the transaction's first query, so the cases using it also fail if something
  // queries ahead of the SQL.
  const std::string kIsSerializable =
      "\nDO $$ BEGIN IF current_setting('transaction_isolation') <> 'serializable' THEN RAISE EXCEPTION "
      "'isolation %', current_setting('transaction_isolation'); END IF; END $$;";
  struct Case {
    std::string name, sql;
    // Not set together with code in these cases: once a later statement fails, the server's error
    // is the cause, even if the transaction had been left before. With neither of them set, the
    // migration has to succeed.
    bool left;                   // the cause is TransactionLeft()
    std::string code;            // the server's SQLSTATE, when a statement failed
    bool committedNote;          // the message says which statements stay committed
    std::string exist, missing;  // tables, comma-separated
  };
  // What remains depends on which transaction a statement ran in. In "COMMIT; BEGIN;" f1 is
  // committed by the SQL itself, while f2 belongs to the replacement, which is rolled back. After
  // a bare ROLLBACK r1 is gone but r2 commits on its own. In "COMMIT, then a failure" a2
  // disappears together with the failing 1/0. A missing table is not a sign of failure by itself:
  // with savepoints k1 is rolled back on purpose and the migration succeeds.
  const Case kCases[] = {
      {"ROLLBACK", "CREATE TABLE c1 (); ROLLBACK;", true, "", false, "", "c1"},
      {"COMMIT", "CREATE TABLE b1 (); COMMIT;", true, "", true, "b1", ""},
      {"COMMIT, then a failure", "CREATE TABLE a1 (); COMMIT; CREATE TABLE a2 (); SELECT 1/0;", false, "22012", true,
       "a1", "a2"},
      {"end, in lower case, before a statement of its own", "CREATE TABLE e1 ();\nend;\nCREATE TABLE e2 ();", true, "",
       true, "e1,e2", ""},
      {"ROLLBACK, then a statement of its own", "CREATE TABLE r1 (); Rollback Work; CREATE TABLE r2 ();", true, "",
       true, "r2", "r1"},
      {"COMMIT AND CHAIN", "CREATE TABLE d1 (); commit and chain; CREATE TABLE d2 ();", true, "", true, "d1", "d2"},
      {"COMMIT; BEGIN;", "CREATE TABLE f1 (); COMMIT; BEGIN; CREATE TABLE f2 ();", true, "", true, "f1", "f2"},
      {"COMMIT; BEGIN;, then a failure", "CREATE TABLE q1 (); COMMIT; BEGIN; CREATE TABLE q2 (); SELECT 1/0;", false,
       "22012", true, "q1", "q2"},
      {"ROLLBACK AND CHAIN", "CREATE TABLE g1 (); ABORT AND CHAIN; CREATE TABLE g2 ();", true, "", false, "", "g1,g2"},
      {"PREPARE TRANSACTION, rolled back", "CREATE TABLE h1 (); PREPARE TRANSACTION 'quarn_h1';", true, "", false, "",
       "h1"},
      // A prepared transaction outlives the session that made it: left, it would block the next start's run.
      {"PREPARE TRANSACTION, then a statement of its own",
       "CREATE TABLE p1 (); PREPARE TRANSACTION 'quarn_p1'; CREATE TABLE p2 ();", true, "", true, "p2", "p1"},
      {"PREPARE TRANSACTION, then a failure: rolled back",
       "CREATE TABLE m1 (); PREPARE TRANSACTION 'quarn_m1'; SELECT 1/0;", false, "22012", false, "", "m1"},
      {"PREPARE TRANSACTION, then BEGIN: both rolled back",
       "CREATE TABLE n1 (); PREPARE TRANSACTION 'quarn_n1'; BEGIN; CREATE TABLE n2 ();", true, "", false, "", "n1,n2"},
      // What keeps the transaction open keeps working.
      {"savepoints",
       "SAVEPOINT s; CREATE TABLE k1 (); ROLLBACK TO SAVEPOINT s; RELEASE SAVEPOINT s; CREATE TABLE k2 ();", false, "",
       false, "k2", "k1"},
      {"a redundant BEGIN", "BEGIN; CREATE TABLE l1 ();", false, "", false, "l1", ""},
      // The setting that the service marked the transaction with is gone; its lock is not.
      {"RESET ALL", "RESET ALL; CREATE TABLE u1 ();", false, "", false, "u1", ""},
      {"RESET ALL, then ROLLBACK AND CHAIN", "RESET ALL; CREATE TABLE w1 (); ROLLBACK AND CHAIN; CREATE TABLE w2 ();",
       true, "", false, "", "w1,w2"},
      // Nothing that takes a snapshot runs before the SQL, so it may still choose the transaction's mode.
      {"SET TRANSACTION ISOLATION LEVEL first",
       "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE; CREATE TABLE i1 ();" + kIsSerializable, false, "", false, "i1",
       ""},
      {"START TRANSACTION with an isolation level",
       "START TRANSACTION ISOLATION LEVEL SERIALIZABLE; CREATE TABLE j1 ();" + kIsSerializable, false, "", false, "j1",
       ""},
      // A replacement transaction that does all that the old guard looked for (the lock, the marker setting) is
      // still another transaction.
      {"COMMIT; BEGIN; and a read of the table",
       "CREATE TABLE a1 (); COMMIT; BEGIN; CREATE TABLE a2 (); SELECT count(*) FROM schema_migrations;", true, "", true,
       "a1", "a2"},
      {"COMMIT; BEGIN; SET LOCAL of the marker",
       "CREATE TABLE s1 (); COMMIT; BEGIN; SET LOCAL quarn.migration_open = on; SELECT count(*) FROM schema_migrations;",
       true, "", true, "s1", ""},
      {"COMMIT; BEGIN; set_config of the marker",
       "CREATE TABLE s2 (); COMMIT; BEGIN; SELECT set_config('quarn.migration_open', 'on', true);\n"
       "SELECT set_config('quarn.migration_committed', 'on', false); SELECT count(*) FROM schema_migrations;",
       true, "", true, "s2", ""},
      {"ROLLBACK; BEGIN; and a read of the table",
       "CREATE TABLE t1 (); ROLLBACK; BEGIN; SELECT count(*) FROM schema_migrations;", true, "", false, "", "t1"},
      {"COMMIT AND CHAIN and a read of the table",
       "CREATE TABLE v1 (); COMMIT AND CHAIN; LOCK TABLE schema_migrations IN ACCESS SHARE MODE;", true, "", true, "v1",
       ""},
      {"ROLLBACK AND CHAIN and a read of the table",
       "CREATE TABLE v2 (); ROLLBACK AND CHAIN; SELECT count(*) FROM schema_migrations;", true, "", false, "", "v2"},
      {"RESET ALL; COMMIT; BEGIN;", "CREATE TABLE x1 (); RESET ALL; COMMIT; BEGIN; SELECT count(*) FROM schema_migrations;",
       true, "", true, "x1", ""},
      {"PREPARE TRANSACTION; BEGIN; and a read of the table",
       "CREATE TABLE y1 (); PREPARE TRANSACTION 'quarn_y1'; BEGIN; SELECT count(*) FROM schema_migrations;", true, "",
       false, "", "y1"},
      {"two prepared transactions", "CREATE TABLE y2 (); PREPARE TRANSACTION 'quarn_y2'; BEGIN; CREATE TABLE y3 ();\n"
       "PREPARE TRANSACTION 'quarn_y3'; BEGIN; SELECT count(*) FROM schema_migrations;", true, "", false, "", "y2,y3"},
      {"SET TRANSACTION READ WRITE first", "SET TRANSACTION READ WRITE; CREATE TABLE z1 ();", false, "", false, "z1", ""},
      // The check names nothing that a function of the SQL's own search_path could stand in for.
      {"search_path ahead of pg_catalog",
       "CREATE SCHEMA o1; CREATE FUNCTION o1.pg_backend_pid() RETURNS int LANGUAGE sql AS 'SELECT 0';\n"
       "SET search_path TO o1, pg_catalog, public; CREATE TABLE public.o2 ();",
       false, "", false, "o2", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    TempDir dir;
    dir.Write("001_tx.sql", upOnly(c.sql));
    auto pool = Open(db->URL());
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    const errors::Result<> result = Migrate(**pool, dir.Path());
    // The expected outcome is derived, not stored: a left transaction or a SQLSTATE means failure,
    // neither means that the row "001|tx" must be there.
    const bool fails = c.left || !c.code.empty();
    ASSERT_EQ(result.has_value(), !fails) << (result ? "applied" : result.error().Text());
    if (fails) {
      const std::string text = result.error().Text();
      EXPECT_TRUE(text.starts_with("executing migration 001: ")) << text;
      EXPECT_EQ(result.error().Is(TransactionLeft()), c.left) << text;
      EXPECT_EQ(result.error().Code(), c.code) << text;
      // The message may use the singular or the plural, so either wording counts. The comparison
      // with committedNote works both ways: a note that appears although nothing was committed
      // fails the case as well.
      EXPECT_EQ(text.find("stay committed") != std::string::npos || text.find("stays committed") != std::string::npos,
                c.committedNote)
          << text;
      EXPECT_EQ(recordedRows(*db), "");
      // The session of a failed migration is closed, not handed to the next user.
      EXPECT_EQ((*pool)->Stats().Open, 0);
    } else {
      EXPECT_EQ(recordedRows(*db), "001|tx");
    }
    // getline gives no piece at all for an empty string, so a case with an empty list skips that
    // loop. The names must have no blanks around the commas, because each piece goes into the
    // query as it stands.
    std::stringstream exist(c.exist), missing(c.missing);
    for (std::string t; std::getline(exist, t, ',');)
      EXPECT_EQ(db->Query("SELECT to_regclass('" + t + "') IS NOT NULL"), "t") << t;
    for (std::string t; std::getline(missing, t, ',');)
      EXPECT_EQ(db->Query("SELECT to_regclass('" + t + "') IS NULL"), "t") << t;
    // Of this database: other tests run beside this one.
    EXPECT_EQ(db->Query("SELECT count(*) FROM pg_prepared_xacts WHERE database = current_database()"), "0");
    // Nothing holds a lock on the record table any more: later DDL on it does not wait.
    EXPECT_EQ(db->Query("SELECT count(*) FROM pg_locks WHERE relation = 'schema_migrations'::regclass"), "0");
  }
}

// Only the migration's own prepared transaction is rolled back, not another session's that read the same table.
TEST(Migrate, LeavesAPreparedTransactionOfAnotherSessionAlone) {
  QUARN_FRESH_DATABASE(db);
  TempDir dir;
  dir.Write("001_a.sql", upOnly("CREATE TABLE a (x int);"));
  ASSERT_TRUE(migrateAt(db->URL(), dir.Path()).has_value());
  // The three statements go in one string because BEGIN and PREPARE TRANSACTION must run in the
  // same session. The prepared transaction is then detached from that session but keeps the lock
  // its SELECT took on schema_migrations, so by its locks it looks much like one that a migration
  // left behind.
  db->Query("BEGIN; SELECT count(*) FROM schema_migrations; PREPARE TRANSACTION 'quarn_other'");
  // A database that holds a prepared transaction cannot be dropped.
  const struct RollBack {
    const pgtest::TestDatabase& db;
    // Being a destructor, it also runs when an ASSERT below leaves the test early. The object is
    // declared after db and so destroyed before it, while the database can still be asked.
    ~RollBack() { db.Query("ROLLBACK PREPARED 'quarn_other'"); }
  } rollBack{*db};
  struct Case {
    std::string sql, want;  // want: a part of the error's text
  };
  const Case kCases[] = {
      {"CREATE TABLE b (); COMMIT;", "the SQL committed the migration's transaction"},
      {"CREATE TABLE b (); COMMIT; SELECT 1/0;", "the SQL had committed the migration's transaction"},
      {"CREATE TABLE b (); COMMIT AND CHAIN;", "the SQL committed the migration's transaction and began another"},
      {"CREATE TABLE b (); PREPARE TRANSACTION 'quarn_own';", "it has been rolled back"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    // Replaces the file of the case before. As version 002 fails in each case it is not recorded,
    // so the next run takes it up again with the new SQL, in the one database that the cases
    // share.
    dir.Write("002_b.sql", upOnly(c.sql));
    const errors::Result<> result = migrateAt(db->URL(), dir.Path());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().Text().find(c.want), std::string::npos) << result.error().Text();
    // Both halves matter: the last case's own "quarn_own" must have been rolled back, and
    // "quarn_other" must still be there. A second name in the list or an empty answer fails the
    // case.
    EXPECT_EQ(db->Query("SELECT string_agg(gid, ',') FROM pg_prepared_xacts WHERE database = current_database()"),
              "quarn_other");
    // The cases that commit leave b behind, and the next CREATE TABLE b would then fail for the
    // wrong reason. After the case whose prepared transaction is rolled back there is no b, hence
    // IF EXISTS.
    db->Query("DROP TABLE IF EXISTS b");
  }
}

// What a migration sets in its session is gone for the next migration and for whoever uses the connection
// after the run, which is the same connection.
TEST(Migrate, EachMigrationStartsWithTheSessionAsTheConnectionWasMade) {
  // Roles belong to the whole server, not to one database, so a fresh database gives no protection
  // against a clash. The process id keeps test processes that run side by side apart, and the DROP
  // ROLE IF EXISTS clears what an aborted run with the same id may have left.
  const std::string role = fmt::format("quarn_session_{}", ::getpid());
  pgtest::AdminQuery(fmt::format("DROP ROLE IF EXISTS {0}; CREATE ROLE {0}", role));
  struct Case {
    std::string name, set;
    std::string leaked;  // gives 1 while what set did is still in force, 0 once it is undone
  };
  // The queries in leaked cast their answer to a number because the probe column and QueryInt64
  // both take integers. In the search_path case app.schema_migrations has the same shape and comes
  // first on the path, so an unqualified INSERT would succeed there unnoticed; the check of the
  // recorded rows is what would catch it.
  const Case kCases[] = {
      // The record rows must go to public.schema_migrations all the same.
      {"SET search_path",
       "CREATE SCHEMA app; CREATE TABLE app.schema_migrations (LIKE public.schema_migrations INCLUDING ALL);\n"
       "SET search_path TO app, public;",
       "SELECT (current_setting('search_path') <> '\"$user\", public')::int"},
      {"SET statement_timeout", "SET statement_timeout = 200;",
       "SELECT (current_setting('statement_timeout') <> '0')::int"},
      {"set_config", "SELECT set_config('quarn.leak', 'yes', false);",
       "SELECT (coalesce(current_setting('quarn.leak', true), '') <> '')::int"},
      // The role has no right to write schema_migrations: the record row must not be written as it.
      {"SET ROLE", fmt::format("SET ROLE {};", role), "SELECT (current_user <> session_user)::int"},
      {"SET SESSION AUTHORIZATION", fmt::format("SET SESSION AUTHORIZATION {};", role),
       "SELECT (session_user <> 'postgres' OR current_user <> 'postgres')::int"},
      {"temporary table", "CREATE TEMP TABLE leak (x int);", "SELECT (to_regclass('pg_temp.leak') IS NOT NULL)::int"},
      {"prepared statement", "PREPARE leak AS SELECT 1;",
       "SELECT count(*) FROM pg_prepared_statements WHERE name = 'leak'"},
      {"open cursor WITH HOLD", "DECLARE leak CURSOR WITH HOLD FOR SELECT 1;",
       "SELECT count(*) FROM pg_cursors WHERE name = 'leak'"},
      {"LISTEN", "LISTEN leak;", "SELECT count(*) FROM pg_listening_channels()"},
      {"session advisory lock", "SELECT pg_advisory_lock(42);",
       "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    TempDir dir;
    // The setting stands last, after the probe row, so that it is in force when this migration's
    // SQL ends. Names carry the schema because some cases change the search path. The GRANT lets
    // 002 write its row even under a leaked role: the test would then read a 1 instead of stopping
    // at a missing privilege.
    dir.Write("001_sets.sql", upOnly("CREATE TABLE public.probe (at text, leaked bigint, pid int);\n"
                                     "GRANT ALL ON public.probe TO PUBLIC;\n"
                                     "INSERT INTO public.probe VALUES ('001', (" +
                                     c.leaked + "), pg_backend_pid());\n" + c.set));
    dir.Write("002_probes.sql",
              upOnly("INSERT INTO public.probe VALUES ('002', (" + c.leaked + "), pg_backend_pid());"));
    auto pool = Open(db->URL());
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    const errors::Result<> result = Migrate(**pool, dir.Path());
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(recordedRows(*db), "001|sets,002|probes");
    EXPECT_EQ(db->Query("SELECT leaked FROM probe WHERE at = '002'"), "0");
    // After the run, on the pool's one connection, the one both migrations ran on.
    auto leaked = (*pool)->QueryInt64(c.leaked, {});
    ASSERT_TRUE(leaked.has_value()) << leaked.error().Text();
    EXPECT_EQ(*leaked, 0);
    // DISTINCT gives a single id if both migrations ran on one backend, for example "4711", and
    // "4711,4712" if the connection was replaced. Without this comparison a new session, which
    // naturally holds no leftovers, would pass the checks above without a reset having worked.
    EXPECT_EQ(std::to_string(backendPid(**pool)), db->Query("SELECT string_agg(DISTINCT pid::text, ',') FROM probe"));
  }
  // PostgreSQL refuses to drop a role that still owns something or holds privileges. This one owns
  // nothing, and the grant in the probe went to PUBLIC, so a plain DROP ROLE is enough.
  pgtest::AdminQuery(fmt::format("DROP ROLE {}", role));
}

// The service's role needs no more on a schema_migrations table made for it than reading it and adding rows.
TEST(Migrate, NeedsOnlySelectAndInsertOnTheTableItRecordsIn) {
  QUARN_FRESH_DATABASE(db);
  const std::string role = fmt::format("quarn_recorder_{}", ::getpid());
  pgtest::AdminQuery(fmt::format("DROP ROLE IF EXISTS {0}; CREATE ROLE {0} LOGIN", role));
  // The table is made by the test's own user, so the recording role is not its owner and has just
  // the two rights granted here. CREATE on the schema is needed for the tables of the migrations
  // themselves, not for the record.
  db->Query(
      fmt::format("CREATE TABLE schema_migrations (version VARCHAR(255) PRIMARY KEY, description VARCHAR(255), "
                  "applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);\n"
                  "GRANT SELECT, INSERT ON schema_migrations TO {0}; GRANT CREATE ON SCHEMA public TO {0}",
                  role));
  TempDir dir;
  dir.Write("001_a.sql", upOnly("CREATE TABLE a (x int);"));
  dir.Write("002_b.sql", upOnly("CREATE TABLE b (x int); COMMIT;"));
  // The URL is put together by hand because it has to log in as the restricted role, not as the
  // user that the database's own URL names.
  const errors::Result<> result = migrateAt(
      fmt::format("postgres://{}@{}:{}/{}?sslmode=disable", role, db->Host(), db->Port(), db->Name()), dir.Path());
  ASSERT_FALSE(result.has_value());
  // 002 still fails for ending its transaction, not for a privilege.
  EXPECT_TRUE(result.error().Is(TransactionLeft())) << result.error().Text();
  EXPECT_EQ(recordedRows(*db), "001|a");
  // DROP OWNED removes both the role's tables and the rights granted to it, but just in the
  // database where it runs. It therefore has to go through db and come before DROP ROLE, which
  // fails while either is left.
  db->Query("DROP OWNED BY " + role);
  pgtest::AdminQuery("DROP ROLE " + role);
}

TEST(Migrate, MissingDirectoryFailsBeforeTouchingTheDatabase) {
  QUARN_FRESH_DATABASE(db);
  TempDir dir;
  const errors::Result<> result = migrateAt(db->URL(), dir.Join("missing"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().starts_with("finding migrations: reading migration directory: "))
      << result.error().Text();
  // No record table means that the run stopped before it created one: files are read first, so a
  // wrong path leaves the database as it was.
  EXPECT_EQ(recordedRows(*db), "<no table>");
}

TEST(Migrate, RunsAFailedMigrationAgainFromItsStartOnceFixed) {
  QUARN_FRESH_DATABASE(db);
  TempDir dir;
  dir.Write("001_a.sql", upOnly("CREATE TABLE a (x int);"));
  // The third statement fails after the table and its first row were made. The corrected file
  // below creates b again and expects two rows: if the first attempt had left the table behind,
  // the CREATE would fail, and a leftover row would make the count three.
  dir.Write("002_b.sql", upOnly("CREATE TABLE b (x int);\nINSERT INTO b VALUES (1);\nINSERT INTO missing VALUES (1);"));
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  auto failed = Migrate(**pool, dir.Path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), "42P01");

  dir.Write("002_b.sql", upOnly("CREATE TABLE b (x int);\nINSERT INTO b VALUES (1);\nINSERT INTO b VALUES (2);"));
  // Runs on the same pool as the failed attempt, so it also shows that a failure leaves the pool
  // usable. 001 was committed in the first run and is now skipped; for 002 the version decides,
  // not the changed content.
  auto [fixed, log] = migrateLogged(**pool, dir.Path());
  ASSERT_TRUE(fixed.has_value()) << fixed.error().Text();
  EXPECT_EQ(log,
            (std::vector<std::string>{"Found 2 migration(s), running up...", "Migration 001 already applied, skipping",
                                      "Applied migration 002: b", "Migrations completed successfully"}));
  EXPECT_EQ(recordedRows(*db), "001|a,002|b");
  EXPECT_EQ(db->Query("SELECT count(*) FROM b"), "2");
}

TEST(Migrate, UsesOneConnectionForTheWholeRun) {
  QUARN_FRESH_DATABASE(db);
  TempDir dir;
  // The pid is written by the migration's own SQL, so it is that of the session the SQL ran in.
  // Three rows with one distinct value mean that the connection was not changed between the
  // transactions.
  dir.Write("001_pids.sql", upOnly("CREATE TABLE pids (pid int); INSERT INTO pids VALUES (pg_backend_pid());"));
  dir.Write("002_again.sql", upOnly("INSERT INTO pids VALUES (pg_backend_pid());"));
  dir.Write("003_again.sql", upOnly("INSERT INTO pids VALUES (pg_backend_pid());"));
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  ASSERT_TRUE(Migrate(**pool, dir.Path()).has_value());
  EXPECT_EQ(db->Query("SELECT count(*) || ' rows, ' || count(DISTINCT pid) || ' backend' FROM pids"),
            "3 rows, 1 backend");
  // Open 1 and Idle 1 together mean that the connection was given back after the run; one still
  // held would show up as open but not idle.
  const PoolStats stats = (*pool)->Stats();
  EXPECT_EQ(stats.Open, 1);
  EXPECT_EQ(stats.Idle, 1);
}

TEST(Migrate, ConcurrentRunsRecordEachVersionOnce) {
  QUARN_FRESH_DATABASE(db);
  TempDir dir;
  // Applied beforehand so that the record table and runs exist. The two runs then meet at version
  // 001 alone and do not race to create the record table.
  dir.Write("000_init.sql", upOnly("CREATE TABLE runs (n int);"));
  ASSERT_TRUE(migrateAt(db->URL(), dir.Path()).has_value());
  // Long enough that the second run's count query comes while the first still holds the version unrecorded.
  dir.Write("001_slow.sql", upOnly("SELECT pg_sleep(2);\nINSERT INTO runs VALUES (1);"));

  // Each thread writes its own element, so no lock is needed. The optional is empty until the
  // thread has stored an outcome, which tells a run that gave none from a run that failed.
  std::optional<errors::Result<>> results[2];
  {
    // A jthread joins in its destructor, so the block's closing brace waits for both runs; the
    // results must not be read before that.
    std::jthread a([&] { results[0] = migrateAt(db->URL(), dir.Path()); });
    std::jthread b([&] { results[1] = migrateAt(db->URL(), dir.Path()); });
  }
  ASSERT_TRUE(results[0].has_value() && results[1].has_value());
  // Which run wins is open, so the sum is checked and not the place. Both find 001 unrecorded and
  // both execute its SQL; the loser fails on the primary key when it records the version, and its
  // insert into runs is rolled back with it, which leaves one row.
  const int succeeded = int(results[0]->has_value()) + int(results[1]->has_value());
  EXPECT_EQ(succeeded, 1);
  for (const auto& r : results) {
    if (r->has_value()) continue;
    EXPECT_TRUE(r->error().Text().starts_with("recording migration 001: ")) << r->error().Text();
    EXPECT_EQ(r->error().Code(), "23505");
  }
  EXPECT_EQ(recordedRows(*db), "000|init,001|slow");
  EXPECT_EQ(db->Query("SELECT count(*) FROM runs"), "1");
}

// Migration files of other projects, with the outcome that expected.tsv gives for each corpus: the rows
// recorded, the file that must fail and its SQLSTATE, and the tables that must exist afterwards.
TEST(Migrate, RealWorldCorporaGiveTheirExpectedOutcome) {
  const std::string root = QUARN_REALWORLD_MIGRATIONS;
  std::ifstream expected(root + "/expected.tsv");
  // The corpora need not be there: without the list the test is skipped, not failed. A list that
  // is there but names no corpus is a failure, caught by the last check.
  if (!expected) GTEST_SKIP() << "no real-world migration corpora at " << root;
  int corpora = 0;
  for (std::string line; std::getline(expected, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    std::vector<std::string> field;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) field.push_back(f);
    // The five fields are the directory, the number of recorded rows, the failing file, its
    // SQLSTATE and the tables. getline gives no piece for an empty field at the end of a line, so
    // a missing list of tables has to be written as "-"; left empty, the line would have four
    // fields and stop here.
    ASSERT_EQ(field.size(), 5u) << line;
    const std::string& corpus = field[0];
    const std::string& failingFile = field[2];
    const std::string& sqlstate = field[3];
    SCOPED_TRACE(corpus);
    ++corpora;

    QUARN_FRESH_DATABASE(db);
    const errors::Result<> result = migrateAt(db->URL(), root + "/" + corpus);
    if (failingFile == "-") {
      EXPECT_TRUE(result.has_value()) << result.error().Text();
    } else {
      ASSERT_FALSE(result.has_value()) << "expected " << failingFile << " to fail";
      // The list gives a file name while the error and the table give a version, so the name goes
      // through the same parser that the run uses. The empty content has no bearing on the
      // version.
      const std::string version = parseMigration("", failingFile).Version;
      EXPECT_TRUE(result.error().Text().starts_with("executing migration " + version + ": ")) << result.error().Text();
      EXPECT_EQ(result.error().Code(), sqlstate) << result.error().Text();
      EXPECT_EQ(db->Query(fmt::format("SELECT count(*) FROM schema_migrations WHERE version = '{}'", version)), "0");
    }
    // Compared as text, so the list has to write the number as count prints it, without leading
    // zeros or blanks. It also holds after a failure, when it counts the migrations committed
    // before the failing file.
    EXPECT_EQ(db->Query("SELECT count(*) FROM schema_migrations"), field[1]);
    if (field[4] != "-") {
      std::stringstream tables(field[4]);
      for (std::string table; std::getline(tables, table, ',');) {
        EXPECT_EQ(db->Query(fmt::format("SELECT to_regclass('{}') IS NOT NULL", table)), "t") << table;
      }
    }
  }
  EXPECT_GT(corpora, 0) << "expected.tsv names no corpus";
}

// A FIFO would hold up the start for ever, and a device that never ends would end the process by an exception;
// each is one error instead, naming the file.
TEST(FindMigrations, RefusesWhatIsNotAFileAndWhatIsTooLarge) {
  struct Case {
    std::string name;
    // Has to return void: the ASSERT macros in the set-ups return from the function they stand in.
    // A failing one therefore ends the set-up, not the test.
    std::function<void(const TempDir&)> setUp;
    std::string want;  // the whole error text
  };
  // No process has the FIFO open for writing, and opening one for reading normally waits for a
  // writer, so code that simply opened it would hang here rather than fail. /dev/zero reports no
  // size that could be checked beforehand, so the limit has to hold while reading. The last case
  // shows that a line feed in the name is escaped in the error text.
  const Case kCases[] = {
      {"a FIFO", [](const TempDir& d) { ASSERT_EQ(::mkfifo(d.Join("001_fifo.sql").c_str(), 0600), 0); },
       "reading migration file 001_fifo.sql: not a regular file"},
      {"a socket",
       [](const TempDir& d) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string path = d.Join("001_sock.sql");
         // sun_path is a short array of fixed size. Strictly smaller leaves room for the closing
         // NUL, which the size + 1 below copies along.
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         // Binding is what creates the socket's entry in the directory. The entry stays when the
         // descriptor is closed, so FindMigrations still meets it.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
         ::close(fd);
       },
       "reading migration file 001_sock.sql: not a regular file"},
      {"a file past 1 GiB (sparse)",
       [](const TempDir& d) {
         const int fd = ::open(d.Join("001_big.sql").c_str(), O_CREAT | O_WRONLY, 0600);
         ASSERT_GE(fd, 0);
         // Sets the length to 1073741824 + 1 bytes, one past 1 GiB, without writing data, so the
         // file takes next to no disk space. The shift is done in off_t so that the sum does not
         // depend on the width of int.
         ASSERT_EQ(::ftruncate(fd, (off_t{1} << 30) + 1), 0);
         ::close(fd);
       },
       "reading migration file 001_big.sql: file too large"},
      {"a link to a device that never ends", [](const TempDir& d) { d.Symlink("/dev/zero", "001_zero.sql"); },
       "reading migration file 001_zero.sql: file too large"},
      {"a FIFO whose name holds a line feed",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo(d.Join("002_a\nb.sql").c_str(), 0600), 0); },
       "reading migration file 002_a\\nb.sql: not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A readable file that sorts first, so the error comes from a later entry and the list must be
    // given up although one migration had already been read.
    dir.Write("000_first.sql", "-- +goose Up\nSELECT 1;");
    c.setUp(dir);
    auto migrations = FindMigrations(dir.Path());
    ASSERT_FALSE(migrations.has_value());
    EXPECT_EQ(migrations.error().Text(), c.want);
  }
}

TEST(EscapeName, WritesControlBytesAsEscapesAndKeepsEveryOtherByte) {
  EXPECT_EQ(escapeName("001_a\nb\r\tc"), "001_a\\nb\\r\\tc");
  // The length of 6 is stated because the string holds a NUL. Escapes are "\x" and two upper-case
  // hex digits. The blank (0x20) and "~" (0x7e) lie just inside the range that is kept, 0x1f and
  // 0x7f just outside.
  EXPECT_EQ(escapeName(std::string("\x01\x1f\x7f\x00 ~", 6)), "\\x01\\x1F\\x7F\\x00 ~");
  // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable. A backslash already in the
  // name is not doubled either: the two characters backslash and "n" come out as they went in.
  EXPECT_EQ(escapeName("caf\xc3\xa9 \\n"), "caf\xc3\xa9 \\n");
}

// "One line per event": a name's control bytes are escaped in the log, and stored as they are.
TEST(Migrate, WritesControlBytesOfNamesEscapedInLogLines) {
  QUARN_FRESH_DATABASE(db);
  TempDir dir;
  dir.Write("001_a\nb.sql", upOnly("CREATE TABLE a (x int);"));
  dir.Write("002\x01_c\r.sql", upOnly("CREATE TABLE c (x int);"));
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  auto [first, firstLog] = migrateLogged(**pool, dir.Path());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(firstLog, (std::vector<std::string>{"Found 2 migration(s), running up...", "Applied migration 001: a\\nb",
                                                "Applied migration 002\\x01: c\\r", "Migrations completed successfully"}));
  // Compared in hex, because the control bytes would be hard to tell apart in plain text. The line
  // feed must be stored as 0a, the 0x01 as 01 and the carriage return as 0d, not as the escapes
  // that the log shows.
  EXPECT_EQ(db->Query("SELECT string_agg(encode(convert_to(version || '|' || description, 'UTF8'), 'hex'), ',' ORDER "
                      "BY version) FROM schema_migrations"),
            "3030317c610a62,303032017c630d");
  auto [second, secondLog] = migrateLogged(**pool, dir.Path());
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  // Index 0 is the "Found" line and index 1 the skip of 001, so index 2 is the skip of 002, whose
  // version carries the control byte.
  EXPECT_EQ(secondLog[2], "Migration 002\\x01 already applied, skipping");
  // A version with a line feed and SQL that fails: the error's text must escape the name in the
  // same way as the log lines do.
  dir.Write("003\n_d.sql", upOnly("SELECT 1/0;"));
  auto [third, thirdLog] = migrateLogged(**pool, dir.Path());
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().Text().starts_with("executing migration 003\\n: ")) << third.error().Text();
}

// The record is kept in one table, found in the catalog whatever the search path says, and named by its schema
// from then on.
TEST(Migrate, RecordsInTheTableItFindsWhateverTheSearchPathSays) {
  struct Case {
    std::string name;
    std::string setUpSQL;  // {db}: the database's name
    std::string urlParams;
    std::string wantError;  // a prefix of the error's text; empty when the run succeeds
    std::vector<std::string> errorHolds;
    std::string check, checkWant;
  };
  const std::string kRecordedInPublic = "SELECT string_agg(version, ',' ORDER BY version) FROM public.schema_migrations";
  // In each case 001 is already recorded, and the set-up then changes where an unqualified name
  // would lead. With search_path set to other, a plain CREATE TABLE IF NOT EXISTS would start an
  // empty second record there and run 001 again. The column renamed to "at" makes the old table
  // unfit, so a new one is started and both migrations run. Two fitting tables off the path leave
  // no way to choose, so the run has to fail and name both.
  const Case kCases[] = {
      {"a schema named like the role", "DO $$ BEGIN EXECUTE format('CREATE SCHEMA %I', current_user); END $$", "", "",
       {}, kRecordedInPublic, "001,002"},
      {"search_path in the URL's options", "CREATE SCHEMA other", "&options=-csearch_path%3Dother", "", {},
       kRecordedInPublic, "001,002"},
      {"the database's search_path", "CREATE SCHEMA other; ALTER DATABASE \"{db}\" SET search_path = other", "", "", {},
       kRecordedInPublic, "001,002"},
      {"a schema whose name needs quoting, off the path",
       "CREATE SCHEMA \"Odd \"\"name\"; ALTER TABLE public.schema_migrations SET SCHEMA \"Odd \"\"name\"", "", "", {},
       "SELECT string_agg(version, ',' ORDER BY version) FROM \"Odd \"\"name\".schema_migrations", "001,002"},
      {"the one on the path wins over one elsewhere",
       "CREATE SCHEMA app; CREATE TABLE app.schema_migrations (LIKE public.schema_migrations)", "", "", {},
       "SELECT (SELECT string_agg(version, ',' ORDER BY version) FROM public.schema_migrations) || '/' || (SELECT "
       "count(*) FROM app.schema_migrations)",
       "001,002/0"},
      {"a table of that name without the columns is not the record",
       "CREATE SCHEMA other; CREATE TABLE other.x (); ALTER TABLE public.schema_migrations RENAME COLUMN applied_at TO "
       "at",
       "&options=-csearch_path%3Dother", "", {},
       "SELECT string_agg(version, ',' ORDER BY version) FROM other.schema_migrations", "001,002"},
      {"a partitioned table, whose rows go to its partitions",
       "ALTER TABLE public.schema_migrations RENAME TO old; CREATE TABLE public.schema_migrations (LIKE old) PARTITION "
       "BY RANGE (version); CREATE TABLE public.schema_migrations_all PARTITION OF public.schema_migrations DEFAULT; "
       "INSERT INTO public.schema_migrations SELECT * FROM old; DROP TABLE old",
       "", "", {}, kRecordedInPublic, "001,002"},
      {"several off the path",
       "CREATE SCHEMA other; CREATE SCHEMA app; CREATE TABLE app.schema_migrations (LIKE public.schema_migrations)",
       "&options=-csearch_path%3Dother", "creating schema_migrations table: ",
       {"app.schema_migrations", "public.schema_migrations"},
       "SELECT (to_regclass('public.b') IS NULL AND to_regclass('other.b') IS NULL)::text", "true"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    // As a start before left it: 001 applied and recorded in public.
    db->Query(
        "CREATE TABLE public.schema_migrations (version VARCHAR(255) PRIMARY KEY, description VARCHAR(255), "
        "applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP); INSERT INTO public.schema_migrations (version, "
        "description) VALUES ('001', 'a'); CREATE TABLE public.a (x int)");
    if (!c.setUpSQL.empty()) {
      std::string sql = c.setUpSQL;
      // Replaces the four characters "{db}" until none is left; ALTER DATABASE takes a name and
      // not an expression, so it must stand in the text. The new search_path applies to sessions
      // opened afterwards, which is why this runs before migrateAt opens its pool.
      for (std::size_t at; (at = sql.find("{db}")) != std::string::npos;) sql.replace(at, 4, db->Name());
      db->Query(sql);
    }
    TempDir dir;
    dir.Write("001_a.sql", upOnly("CREATE TABLE a (x int);"));
    dir.Write("002_b.sql", upOnly("CREATE TABLE b (x int);"));
    const errors::Result<> result = migrateAt(db->URL() + c.urlParams, dir.Path());
    if (c.wantError.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      // Set-ups that create or rename tables are left out, because there a second table of that
      // name, or a partition carrying the same columns, is part of the case and the count would
      // say nothing.
      if (c.setUpSQL.find("CREATE TABLE") == std::string::npos && c.setUpSQL.find("RENAME") == std::string::npos) {
        // Never a second record: one table of that name with the columns.
        EXPECT_EQ(db->Query("SELECT count(*) FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid WHERE c.relname "
                            "= 'schema_migrations' AND a.attname = 'applied_at'"),
                  "1");
      }
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().Text().starts_with(c.wantError)) << result.error().Text();
      for (const std::string& part : c.errorHolds) {
        EXPECT_NE(result.error().Text().find(part), std::string::npos) << part << ": " << result.error().Text();
      }
    }
    EXPECT_EQ(db->Query(c.check), c.checkWant) << c.check;
  }
}

// A rule or a trigger that turns the record row into nothing, or puts it elsewhere, fails the migration.
TEST(Migrate, FailsWhenTheRecordRowIsNotWritten) {
  struct Case {
    std::string name, setUpSQL;
  };
  // Different ways in which an INSERT seems to work and yet leaves no right row. The RETURNING
  // rule hands a row back although it went to another table, so a returned row proves nothing. The
  // deferred trigger deletes at the end of the transaction, yet the error must say "recording" and
  // not "committing", so such triggers have to fire before the row is looked for. The last trigger
  // stores "002x" where "002" was asked for.
  const Case kCases[] = {
      {"DO INSTEAD NOTHING", "CREATE RULE skip AS ON INSERT TO schema_migrations DO INSTEAD NOTHING"},
      {"a BEFORE INSERT trigger returning NULL",
       "CREATE FUNCTION drop_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;\n"
       "CREATE TRIGGER drop_row BEFORE INSERT ON schema_migrations FOR EACH ROW EXECUTE FUNCTION drop_row()"},
      {"DO INSTEAD into another table",
       "CREATE TABLE elsewhere (LIKE schema_migrations);\n"
       "CREATE RULE moved AS ON INSERT TO schema_migrations DO INSTEAD INSERT INTO elsewhere VALUES (NEW.*) "
       "RETURNING *"},
      {"an AFTER INSERT trigger deleting the row",
       "CREATE FUNCTION undo_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN DELETE FROM schema_migrations "
       "WHERE version = NEW.version; RETURN NULL; END $$;\n"
       "CREATE TRIGGER undo_row AFTER INSERT ON schema_migrations FOR EACH ROW EXECUTE FUNCTION undo_row()"},
      {"a deferred constraint trigger deleting the row",
       "CREATE FUNCTION undo_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN DELETE FROM schema_migrations "
       "WHERE version = NEW.version; RETURN NULL; END $$;\n"
       "CREATE CONSTRAINT TRIGGER undo_row AFTER INSERT ON schema_migrations DEFERRABLE INITIALLY DEFERRED "
       "FOR EACH ROW EXECUTE FUNCTION undo_row()"},
      {"a DO ALSO rule deleting the row",
       "CREATE RULE undo AS ON INSERT TO schema_migrations DO ALSO DELETE FROM schema_migrations "
       "WHERE version = NEW.version"},
      {"a BEFORE INSERT trigger changing the version",
       "CREATE FUNCTION other_version() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.version := "
       "NEW.version || 'x'; RETURN NEW; END $$;\n"
       "CREATE TRIGGER other_version BEFORE INSERT ON schema_migrations FOR EACH ROW EXECUTE FUNCTION "
       "other_version()"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    TempDir dir;
    dir.Write("001_a.sql", upOnly("CREATE TABLE a (x int);"));
    // The first run makes the table that the rule or trigger is then attached to. It also leaves
    // the row "001|a", which has to survive the failure of 002.
    ASSERT_TRUE(migrateAt(db->URL(), dir.Path()).has_value());
    db->Query(c.setUpSQL);
    dir.Write("002_b.sql", upOnly("CREATE TABLE b (x int);"));
    auto pool = Open(db->URL());
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    auto [result, log] = migrateLogged(**pool, dir.Path());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Text().starts_with("recording migration 002: ")) << result.error().Text();
    // By then the SQL of 002 had run without an error, so this makes sure that success is not
    // logged before the record is known to be in place. The checks below show that the table b was
    // rolled back with it.
    EXPECT_FALSE(std::find(log.begin(), log.end(), "Applied migration 002: b") != log.end());
    EXPECT_EQ(recordedRows(*db), "001|a");
    EXPECT_EQ(db->Query("SELECT to_regclass('b') IS NULL"), "t");
  }
}

// What a trigger that the record row fires sets in the session (at once or deferred to the commit) is undone as
// well, before the next migration and the serving phase.
TEST(Migrate, SessionStateThatTheRecordRowsTriggersSetIsUndoneToo) {
  struct Set {
    std::string name, statement, leaked;
  };
  // The statements go into a PL/pgSQL function, where PERFORM calls a function and drops its
  // result. The false given to set_config makes the setting last for the session; with true it
  // would end with the transaction and there would be nothing to undo.
  const Set kSets[] = {
      {"custom setting", "PERFORM set_config('quarn.leak', 'yes', false)",
       "SELECT (coalesce(current_setting('quarn.leak', true), '') <> '')::int"},
      {"search_path", "PERFORM set_config('search_path', 'pg_catalog', false)",
       "SELECT (current_setting('search_path') <> '\"$user\", public')::int"},
      {"statement_timeout", "PERFORM set_config('statement_timeout', '4321', false)",
       "SELECT (current_setting('statement_timeout') <> '0')::int"},
      {"session advisory lock", "PERFORM pg_advisory_lock(42)",
       "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()"},
      {"temporary table", "CREATE TEMP TABLE IF NOT EXISTS leak (x int)",
       "SELECT (to_regclass('pg_temp.leak') IS NOT NULL)::int"},
  };
  // The two kinds fire at different moments: the first during the INSERT of the record row, the
  // second not until the commit unless the deferred checks are forced earlier. A reset done just
  // before the row is written would miss both.
  const std::pair<std::string, std::string> kTriggers[] = {
      {"AFTER INSERT", "CREATE TRIGGER leak AFTER INSERT ON schema_migrations FOR EACH ROW EXECUTE FUNCTION leak()"},
      {"deferred to the commit",
       "CREATE CONSTRAINT TRIGGER leak AFTER INSERT ON schema_migrations DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
       "EXECUTE FUNCTION leak()"},
  };
  for (const auto& [kind, trigger] : kTriggers) {
    for (const Set& set : kSets) {
      SCOPED_TRACE(kind + ": " + set.name);
      QUARN_FRESH_DATABASE(db);
      // Made before the run so that the trigger already fires for the row of 001; Migrate has to
      // take this table as it finds it. With two kinds of trigger and five settings there are ten
      // databases in all.
      db->Query(
          "CREATE TABLE schema_migrations (version VARCHAR(255) PRIMARY KEY, description VARCHAR(255), applied_at "
          "TIMESTAMP DEFAULT CURRENT_TIMESTAMP);\n"
          "CREATE FUNCTION leak() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " +
          set.statement + "; RETURN NEW; END $$;\n" + trigger);
      TempDir dir;
      dir.Write("001_probe.sql", upOnly("CREATE TABLE public.probe (at text, leaked bigint);"));
      dir.Write("002_probe.sql", upOnly("INSERT INTO public.probe VALUES ('002', (" + set.leaked + "));"));
      auto pool = Open(db->URL());
      ASSERT_TRUE(pool.has_value()) << pool.error().Text();
      const errors::Result<> result = Migrate(**pool, dir.Path());
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(recordedRows(*db), "001|probe,002|probe");
      EXPECT_EQ(db->Query("SELECT leaked FROM probe WHERE at = '002'"), "0");
      // The row of 002 fires the trigger once more, after the probe was written. Asking the pool's
      // own session therefore checks the reset behind the last migration, which the probe row
      // cannot show.
      auto leaked = (*pool)->QueryInt64(set.leaked, {});
      ASSERT_TRUE(leaked.has_value()) << leaked.error().Text();
      EXPECT_EQ(*leaked, 0);
    }
  }
}

// Deferred checks run before the reset, so a temporary table with pending deferred events no longer stands in its
// way.
TEST(Migrate, DeferredChecksOfTemporaryTablesRunBeforeTheReset) {
  QUARN_FRESH_DATABASE(db);
  TempDir dir;
  // The insert into c leaves a foreign key check pending until the commit, and PostgreSQL does not
  // drop a table that has pending trigger events. The row 1 exists in p, so the check passes once
  // it is run and the temporary tables can go.
  dir.Write("001_tmp.sql", upOnly("CREATE TEMP TABLE p (id int PRIMARY KEY);\n"
                                  "CREATE TEMP TABLE c (p int REFERENCES p DEFERRABLE INITIALLY DEFERRED);\n"
                                  "CREATE TABLE kept (x int);\nINSERT INTO p VALUES (1);\nINSERT INTO c VALUES (1);"));
  // Here c refers to 2 while p is empty, so the deferred check fails with 23503, and it must be
  // reported as a failed commit. The names p and c are used again: creating them works only if the
  // temporary tables of 001 are gone.
  dir.Write("002_bad.sql", upOnly("CREATE TEMP TABLE p (id int PRIMARY KEY);\n"
                                  "CREATE TEMP TABLE c (p int REFERENCES p DEFERRABLE INITIALLY DEFERRED);\n"
                                  "CREATE TABLE gone (x int);\nINSERT INTO c VALUES (2);"));
  const errors::Result<> result = migrateAt(db->URL(), dir.Path());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().starts_with("committing migration 002: ERROR: insert or update on table \"c\""))
      << result.error().Text();
  EXPECT_EQ(result.error().Code(), "23503");
  EXPECT_EQ(recordedRows(*db), "001|tmp");
  EXPECT_EQ(db->Query("SELECT (to_regclass('kept') IS NOT NULL AND to_regclass('gone') IS NULL)::text"), "true");
}

// What the message says stays committed is what does.
TEST(Migrate, SaysWhatBecameOfAMigrationThatCannotBeApplied) {
  struct Case {
    std::string name, sql;
    // Parts that the error's text must contain and parts that it must not. The second list catches
    // a message that says too much, such as one calling statements committed that were rolled
    // back.
    std::vector<std::string> holds, lacks;
    std::string exist, missing;
  };
  // The wording follows the fate of the tables. With "ROLLBACK; CREATE TABLE q2" q1 is undone but
  // q2 commits on its own, so the text has to mention both; with "ROLLBACK; BEGIN;" q4 goes with
  // the replacement and nothing remains. After ROLLBACK TO SAVEPOINT and COMMIT the transaction
  // itself was committed, so "rolled back" must not appear although q5 is gone. The COPY cases
  // must describe the problem without libpq's status names.
  const Case kCases[] = {
      {"RESET ALL before COMMIT; BEGIN;", "CREATE TABLE r1 (); RESET ALL; COMMIT; BEGIN; CREATE TABLE r2 ();",
       {"the SQL committed the migration's transaction", "stay committed"}, {"nothing of it remains"}, "r1", "r2"},
      {"COPY TO STDOUT", "CREATE TABLE c1 (); COPY (SELECT 1) TO STDOUT; CREATE TABLE c2 ();",
       {"copying to or from the client", "not supported in a migration"}, {"committed", "PGRES_"}, "", "c1,c2"},
      {"COPY FROM STDIN", "CREATE TABLE c3 (x int); COPY c3 FROM STDIN;",
       {"copying to or from the client", "not supported in a migration"}, {"committed", "PGRES_COPY_IN"}, "", "c3"},
      {"COPY FROM STDIN after a COMMIT", "CREATE TABLE c4 (x int); COMMIT; COPY c4 FROM STDIN;",
       {"copying to or from the client", "the SQL had committed the migration's transaction"}, {"PGRES_"}, "c4", ""},
      {"the session killed after its own COMMIT",
       "CREATE TABLE k1 (); COMMIT; SELECT pg_terminate_backend(pg_backend_pid());",
       {"the SQL had committed the migration's transaction", "stay committed"}, {}, "k1", ""},
      {"the session killed inside the transaction", "CREATE TABLE k2 (); SELECT pg_terminate_backend(pg_backend_pid());",
       {}, {"committed"}, "", "k2"},
      {"ROLLBACK, then statements of their own", "CREATE TABLE q1 (); ROLLBACK; CREATE TABLE q2 ();",
       {"rolled back", "stay committed"}, {"nothing of it remains"}, "q2", "q1"},
      {"ROLLBACK; BEGIN;", "CREATE TABLE q3 (); ROLLBACK; BEGIN; CREATE TABLE q4 ();", {"nothing of it remains"},
       {"stay committed"}, "", "q3,q4"},
      {"ROLLBACK TO SAVEPOINT, then COMMIT", "SAVEPOINT s; CREATE TABLE q5 (); ROLLBACK TO SAVEPOINT s; CREATE TABLE q6 ();\n"
       "COMMIT;", {"the SQL committed the migration's transaction", "stay committed"}, {"rolled back"}, "q6", "q5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    TempDir dir;
    dir.Write("001_tx.sql", upOnly(c.sql));
    const errors::Result<> result = migrateAt(db->URL(), dir.Path());
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().Text();
    EXPECT_TRUE(text.starts_with("executing migration 001: ")) << text;
    for (const std::string& h : c.holds) EXPECT_NE(text.find(h), std::string::npos) << h << ": " << text;
    for (const std::string& l : c.lacks) EXPECT_EQ(text.find(l), std::string::npos) << l << ": " << text;
    // The table exists and is empty: whatever the SQL managed to commit by itself, the migration
    // does not count as applied.
    EXPECT_EQ(recordedRows(*db), "");
    std::stringstream exist(c.exist), missing(c.missing);
    for (std::string t; std::getline(exist, t, ',');)
      EXPECT_EQ(db->Query("SELECT to_regclass('" + t + "') IS NOT NULL"), "t") << t;
    for (std::string t; std::getline(missing, t, ',');)
      EXPECT_EQ(db->Query("SELECT to_regclass('" + t + "') IS NULL"), "t") << t;
  }
}

}  // namespace
}  // namespace quarn::database
