#include "internal/database/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "internal/database/detail.h"
#include "internal/database/pq.h"
#include "internal/logging/log.h"

namespace quarn::database {
namespace {

// Both markers are searched for as case-sensitive substrings, so text around them does not matter:
// "-- +goose Up here" begins a section too.
constexpr std::string_view kUpMarker = "-- +goose Up";
constexpr std::string_view kDownMarker = "-- +goose Down";

// Made only when no table to record in is found, in the first schema of the search path, as before.
const std::string kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version VARCHAR(255) PRIMARY KEY, description VARCHAR(255), "
    "applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";
// The tables that may hold the record, found in the catalog whatever the search path says: the relation that the
// search path finds under the name (third column true, first), and every table named so elsewhere that has the
// record's three columns, ordered by name. Each comes with its name qualified by its schema and quoted (by the
// server's own quote_ident), and its OID. Every name of the catalog's own is qualified: the deployment's
// search_path, or a migration's ALTER ROLE ... SET, may put other schemas before pg_catalog.
// The table that the search path finds, if any: all that a start over an existing record needs to ask.
const std::string kFindOnPath =
    "SELECT pg_catalog.format('%I.%I', n.nspname, c.relname), c.oid::pg_catalog.int8, true FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE c.oid OPERATOR(pg_catalog.=) "
    "pg_catalog.to_regclass('schema_migrations')::pg_catalog.oid";
// Two branches, so that the search path's lookup runs once and the name's through the catalog's index.
const std::string kFindTable =
    "WITH onpath AS (SELECT pg_catalog.to_regclass('schema_migrations')::pg_catalog.oid AS oid), found AS (SELECT "
    "c.oid FROM pg_catalog.pg_class c, onpath WHERE c.oid OPERATOR(pg_catalog.=) onpath.oid UNION SELECT c.oid FROM "
    "pg_catalog.pg_class c WHERE c.relname OPERATOR(pg_catalog.=) 'schema_migrations' AND c.relkind "
    "OPERATOR(pg_catalog.=) ANY ('{r,p}'::pg_catalog.\"char\"[]) AND c.relpersistence OPERATOR(pg_catalog.<>) 't' "
    "AND 3 OPERATOR(pg_catalog.=) (SELECT pg_catalog.count(*) FROM pg_catalog.pg_attribute a WHERE a.attrelid "
    "OPERATOR(pg_catalog.=) c.oid AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped AND a.attname "
    "OPERATOR(pg_catalog.=) ANY ('{version,description,applied_at}'::pg_catalog.name[]))) SELECT "
    "pg_catalog.format('%I.%I', n.nspname, c.relname), c.oid::pg_catalog.int8, (c.oid OPERATOR(pg_catalog.=) "
    "onpath.oid) IS TRUE FROM found JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) found.oid JOIN "
    "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace, onpath ORDER BY 3 DESC, 1";
constexpr std::string_view kTableContext = "creating schema_migrations table";

// The largest migration file read: memory is overcommitted, so running out of it is no error that one can wait
// for, and a file past this size (a link to /dev/zero, for one) fails on its own.
constexpr std::size_t kMaxFileSize = std::size_t{1} << 30;

errors::Error systemError(std::string_view operation, const std::string& path, int err) {
  return errors::Error(fmt::format("{} {}: {}", operation, path, std::system_category().message(err)));
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

struct DirEntry {
  std::string name;
  bool isDir;
};

// Whether an entry is a directory is what the listing says of the entry itself; a symbolic link is not
// followed, so a link to a directory counts as a file and then fails to be read.
errors::Result<std::vector<DirEntry>> listDirectory(const std::string& path) {
  const std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (dir == nullptr) return std::unexpected(systemError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir gives null both at the end and on failure, and leaves errno alone at the end;
    // without this reset a stale value would turn a complete listing into an error.
    errno = 0;
    const dirent* e = readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(systemError("readdir", path, errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems report no type in the listing. The entry itself is then asked, without
    // following links, so that a link is classified as it would be by d_type.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(systemError("lstat", path + "/" + e->d_name, errno));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), isDir});
  }
  // std::string compares its chars as unsigned bytes, so this is byte order, independent of the locale.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Reads a migration file. The file is opened without blocking, so that a FIFO cannot hold up the start in open
// (and then in read): what is neither a FIFO nor a socket is read (a regular file, and a device such as /dev/null,
// which reads as empty), up to kMaxFileSize. Memory that cannot be had is an error value like the others.
errors::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all; say what it is rather than libc's "No such device or address".
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return std::unexpected(errors::Error("not a regular file"));
    }
    return std::unexpected(systemError("open", path, err));
  }
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(systemError("fstat", path, errno));
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return std::unexpected(errors::Error("not a regular file"));
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
    return std::unexpected(errors::Error("file too large"));
  }
  // Reads block again from here on, as they did before (a device may otherwise answer EAGAIN).
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(systemError("fcntl", path, errno));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      return std::unexpected(errors::Error("file too large"));
    }
    // The string grows from the file's size, or geometrically for a device; memory it cannot get is an error
    // value here, not an exception that ends the process.
    try {
      if (content.empty() && S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
      content.append(buf, static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      return std::unexpected(errors::Error("out of memory"));
    }
  }
  return content;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string escapeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02X}", b);
    }
  }
  return out;
}

Migration parseMigration(std::string_view content, std::string_view filename) {
  Migration m;
  // "001_create_users.sql" gives version "001" and, from the rest "create_users.sql", the
  // description "create". "002_seed.sql" has no second "_", so ".sql" is cut off and "seed"
  // remains.
  if (const std::size_t first = filename.find('_'); first != std::string_view::npos) {
    m.Version = std::string(filename.substr(0, first));
    std::string_view rest = filename.substr(first + 1);
    if (const std::size_t second = rest.find('_'); second != std::string_view::npos) {
      m.Description = std::string(rest.substr(0, second));
    } else {
      if (rest.ends_with(".sql")) rest.remove_suffix(4);
      m.Description = std::string(rest);
    }
  }

  // Lines end at line feeds only; a carriage return stays in its line, and a final line feed leaves an empty
  // last line, which an Up section keeps like any other.
  bool inUp = false;
  std::string upSQL;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = content.find('\n', start);
    const std::string_view line =
        content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The Up test comes first: a line holding both markers begins an Up section.
    if (line.find(kUpMarker) != std::string_view::npos) {
      inUp = true;
    } else if (line.find(kDownMarker) != std::string_view::npos) {
      inUp = false;
    } else if (inUp) {
      upSQL.append(line);
      upSQL.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    // After a final line feed start equals content.size(), which find and substr both accept: one
    // more pass sees an empty line and ends the loop.
    start = end + 1;
  }
  m.SQL = std::move(upSQL);
  return m;
}

errors::Result<std::vector<Migration>> FindMigrations(const std::string& migrationPath) {
  auto entries = listDirectory(migrationPath);
  if (!entries) return errors::Wrap("reading migration directory", std::move(entries).error());
  std::vector<Migration> migrations;
  for (const DirEntry& e : *entries) {
    if (e.isDir || !e.name.ends_with(".sql")) continue;
    const std::string context = fmt::format("reading migration file {}", escapeName(e.name));
    auto content = readFile(joinPath(migrationPath, e.name));
    if (!content) return errors::Wrap(context, std::move(content).error());
    try {
      migrations.push_back(parseMigration(*content, e.name));
    } catch (const std::bad_alloc&) {
      return errors::Wrap(context, errors::Error("out of memory"));
    }
  }
  return migrations;
}

namespace {

// The table that records the migrations: the one that the search path finds, else the only one elsewhere with the
// record's columns, else a new one, made as before. Once found it is named by its schema, so that a schema named
// like the role ("$user"), or another search_path, cannot put a second, empty record in its place.
errors::Result<RecordTable> findRecordTable(Pool& db) {
  for (int attempt = 0;; ++attempt) {
    auto rows = TransactionAccess::Rows(db, kFindOnPath);
    if (rows && rows->empty()) rows = TransactionAccess::Rows(db, kFindTable);
    if (!rows) return std::unexpected(std::move(rows).error());
    if (!rows->empty() && (rows->front()[2] == "t" || rows->size() == 1)) {
      return RecordTable{rows->front()[0]};
    }
    if (rows->size() > 1) {
      std::string names;
      for (const auto& row : *rows) names += (names.empty() ? "" : ", ") + escapeName(row[0]);
      return std::unexpected(errors::Error(fmt::format(
          "none on the search path, and {} off it ({}) with the columns version, description and applied_at: "
          "say which one holds the record by putting its schema on the search path",
          rows->size(), names)));
    }
    if (attempt > 0) return std::unexpected(errors::Error("the table made is not found on the search path"));
    if (auto created = db.Exec(kCreateTable); !created) return std::unexpected(std::move(created).error());
  }
}

}  // namespace

errors::Result<> Migrate(Pool& db, const std::string& migrationPath) {
  auto migrations = FindMigrations(migrationPath);
  if (!migrations) return errors::Wrap("finding migrations", std::move(migrations).error());
  if (migrations->empty()) {
    logging::Info("No migration files found");
    return {};
  }
  logging::Info(fmt::format("Found {} migration(s), running up...", migrations->size()));

  auto table = findRecordTable(db);
  if (!table) return errors::Wrap(std::string(kTableContext), std::move(table).error());
  const std::string countApplied = fmt::format("SELECT pg_catalog.count(*) FROM {} WHERE version OPERATOR(pg_catalog.=) $1", table->Name);
  for (const Migration& m : *migrations) {
    const std::string version = escapeName(m.Version);
    auto count = db.QueryInt64(countApplied, {m.Version});
    if (!count) return errors::Wrap(fmt::format("checking migration {}", version), std::move(count).error());
    if (*count > 0) {
      logging::Info(fmt::format("Migration {} already applied, skipping", version));
      continue;
    }
    if (auto applied = applyMigration(db, m, *table); !applied) return applied;
    logging::Info(fmt::format("Applied migration {}: {}", version, escapeName(m.Description)));
  }
  logging::Info("Migrations completed successfully");
  return {};
}

}  // namespace quarn::database
