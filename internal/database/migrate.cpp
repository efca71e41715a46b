/*
 * Turns a directory of SQL files into applied migrations: the entries are listed and sorted, read
 * whole, split into version, description and Up SQL, and then run one after another through
 * applyMigration. Control goes from Migrate to FindMigrations, which uses the listing, reading and
 * parsing helpers, and an error on that path travels back with a context added on the way. The
 * database is first touched after the last file has been read. File names and recorded rows meet
 * in the count query, whose answer decides between skipping and applying.
 */
#include "internal/database/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/database/detail.h"
#include "internal/logging/log.h"

namespace quarn::database {
namespace {

// Both markers are searched for as case-sensitive substrings, so text around them does not matter:
// "-- +goose Up here" begins a section too.
constexpr std::string_view kUpMarker = "-- +goose Up";
constexpr std::string_view kDownMarker = "-- +goose Down";

const std::string kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version VARCHAR(255) PRIMARY KEY, description VARCHAR(255), "
    "applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";
// The table that the name in kCreateTable stands for, learned before any migration's SQL can change search_path.
const std::string kTableOid = "SELECT 'schema_migrations'::regclass::oid::int8";
const std::string kCountApplied = "SELECT COUNT(*) FROM schema_migrations WHERE version = $1";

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

errors::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  const FdCloser closer{fd};
  std::string content;
  struct stat st {};
  // The size only saves regrowth. The loop below reads until read gives 0, so a file that reports
  // size 0 or grows meanwhile is still taken to its end.
  if (fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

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
    auto content = readFile(joinPath(migrationPath, e.name));
    if (!content) return errors::Wrap(fmt::format("reading migration file {}", e.name), std::move(content).error());
    migrations.push_back(parseMigration(*content, e.name));
  }
  return migrations;
}

errors::Result<> Migrate(Pool& db, const std::string& migrationPath) {
  auto migrations = FindMigrations(migrationPath);
  if (!migrations) return errors::Wrap("finding migrations", std::move(migrations).error());
  if (migrations->empty()) {
    logging::Info("No migration files found");
    return {};
  }
  logging::Info(fmt::format("Found {} migration(s), running up...", migrations->size()));

  if (auto created = db.Exec(kCreateTable); !created) {
    return errors::Wrap("creating schema_migrations table", std::move(created).error());
  }
  auto tableOid = db.QueryInt64(kTableOid, {});
  if (!tableOid) return errors::Wrap("creating schema_migrations table", std::move(tableOid).error());
  const std::string oid = std::to_string(*tableOid);
  for (const Migration& m : *migrations) {
    // Asked anew for each file, so a version recorded earlier in this same run counts: of
    // 001_a.sql and 001_b.sql the second finds one row and is skipped.
    auto count = db.QueryInt64(kCountApplied, {m.Version});
    if (!count) return errors::Wrap(fmt::format("checking migration {}", m.Version), std::move(count).error());
    if (*count > 0) {
      logging::Info(fmt::format("Migration {} already applied, skipping", m.Version));
      continue;
    }
    // The error has its context from applyMigration already, so it is returned unwrapped. Stopping
    // here keeps later files from running on a schema that lacks this one.
    if (auto applied = applyMigration(db, m, oid); !applied) return applied;
    logging::Info(fmt::format("Applied migration {}: {}", m.Version, m.Description));
  }
  logging::Info("Migrations completed successfully");
  return {};
}

}  // namespace quarn::database
