// One migration's transaction: its SQL, the proof that the SQL kept to that transaction, the reset of the
// session, the record row and the commit.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/detail.h"
#include "internal/database/pq.h"

namespace quarn::database {
namespace {

// The migration's own transaction is told by its start time (transaction_timestamp(), now()), which PostgreSQL
// takes from the time at which the message that began it arrived (statement_timestamp()), to the microsecond,
// and which no statement can set. The service reads the statement time just before its BEGIN, in the same
// message (one simple query: one round trip and one ReadyForQuery, which a transaction pooler sees only once the
// transaction is open), in an implicit transaction of its own that the COMMIT ends; the transaction that the
// BEGIN then opens starts at that very time. A transaction that the SQL begins in its place (after COMMIT,
// ROLLBACK, AND CHAIN or PREPARE TRANSACTION) starts at the arrival of the SQL's own message, later, or, in a
// procedure, at the current time. Reading it needs no query inside the transaction before the SQL, which may
// therefore still open with SET TRANSACTION. The time goes as microseconds since the epoch, which no setting of
// the SQL's (DateStyle, TimeZone) can change; and the SQL may have set search_path, so every name of the
// catalog's own is qualified.
const std::string kBegin =
    "SELECT (EXTRACT(epoch FROM pg_catalog.statement_timestamp()) OPERATOR(pg_catalog.*) 1000000)::pg_catalog.int8; "
    "COMMIT; BEGIN";
// What the record row returns: its transaction's start time. Nothing about prepared transactions: while the
// transaction is the migration's own, the session cannot have prepared one since it began (PREPARE TRANSACTION ends
// the transaction it prepares, and whatever follows starts later), and counting them cost a tenth of a migration.
constexpr const char* kRecordReturns =
    "(EXTRACT(epoch FROM pg_catalog.now()) OPERATOR(pg_catalog.*) 1000000)::pg_catalog.int8";
// The transactions that this session prepared since the migration's own began ($1, as kBegin read it): a prepared
// transaction's locks have no backend and keep the virtual transaction ID ("backend/number") it had, its
// transaction ID lock among them, and the session's own transaction holds its virtual ID as a lock too. The
// backend slot may have been another session's before, so the transaction must also have been prepared since
// this session began. Only asked on the way to a failure.
constexpr const char* kPreparedHere =
    "SELECT p.gid FROM pg_catalog.pg_prepared_xacts p JOIN pg_catalog.pg_locks x ON x.locktype OPERATOR(pg_catalog.=) "
    "'transactionid' AND x.transactionid OPERATOR(pg_catalog.=) p.transaction AND x.pid IS NULL WHERE p.database "
    "OPERATOR(pg_catalog.=) pg_catalog.current_database() AND pg_catalog.split_part(x.virtualtransaction, '/', 1) "
    "OPERATOR(pg_catalog.=) (SELECT pg_catalog.split_part(v.virtualxid, '/', 1) FROM pg_catalog.pg_locks v WHERE "
    "v.locktype OPERATOR(pg_catalog.=) 'virtualxid' AND v.pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid() AND "
    "v.granted LIMIT 1) AND (EXTRACT(epoch FROM p.prepared) OPERATOR(pg_catalog.*) 1000000)::pg_catalog.int8 "
    "OPERATOR(pg_catalog.>=) $1::pg_catalog.int8 AND p.prepared OPERATOR(pg_catalog.>=) (SELECT a.backend_start FROM "
    "pg_catalog.pg_stat_activity a WHERE a.pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid()) ORDER BY "
    "p.prepared, p.gid";

// Undo what a migration's SQL may have set in its session, as DISCARD ALL would; that one statement is refused
// in a transaction block, these are not. They run inside the migration's transaction, so that they reach the
// very server session that ran the SQL (behind a transaction pooler the next transaction may run on another)
// and take effect with the commit. The identity goes first, so that the rest and the record row run as the
// service's own role: SESSION AUTHORIZATION DEFAULT returns to the role that logged in, and RESET ROLE then to
// the role that the connection's own settings name, if any. RESET ALL restores search_path and every other
// setting. Cursors go before the temporary tables they may read.
constexpr std::array<const char*, 10> kResetSession = {
    "SET SESSION AUTHORIZATION DEFAULT",
    "RESET ROLE",
    "RESET ALL",
    "CLOSE ALL",
    "UNLISTEN *",
    "DEALLOCATE ALL",
    "DISCARD TEMP",
    "DISCARD PLANS",
    "DISCARD SEQUENCES",
    "SELECT pg_catalog.pg_advisory_unlock_all()",
};
// Before the record row only what decides how the row is written: the role it is written as (the identity), and
// search_path, for the functions of triggers on the table. The rest of the reset comes after the row, with all
// of it again, since a trigger that the row fires may set anything a migration can. RESET search_path, not
// RESET ALL, which the full reset runs after the row anyway, and which costs more.
constexpr std::array<const char*, 3> kResetBeforeRow = {
    "SET SESSION AUTHORIZATION DEFAULT",
    "RESET ROLE",
    "RESET search_path",
};

// Deferred triggers and constraints would fire at COMMIT, after the reset, and what they set in the session
// would outlive the migration: they fire here, before the reset that follows the row.
constexpr const char* kImmediate = "SET CONSTRAINTS ALL IMMEDIATE";
// Once every trigger and rule of the row has run (the deferred ones too, by kImmediate), the row must be where the
// next start looks for it: a trigger or a rule may delete it again, or change its version, after the INSERT
// returned it. The same question as the next start's check, by the table and its partitions or children, with the
// catalog's own operator: {} the table, {} the version as a literal.
constexpr const char* kStillThere = "SELECT pg_catalog.count(*) FROM {} WHERE version OPERATOR(pg_catalog.=) {}";

constexpr std::string_view kCopyRefused =
    "copying to or from the client (COPY ... FROM STDIN, COPY ... TO STDOUT) is not supported in a migration";

constexpr std::string_view kRerunNote =
    "the next start runs the file again from its first statement and may fail on them (\"already exists\") until "
    "the file is fixed";

bool succeeded(const PGresult* res) {
  const ExecStatusType status = PQresultStatus(res);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The microseconds of kBegin's result and of the record row's first column.
std::optional<std::int64_t> parseMicros(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Sends sql as one simple query and returns its results, one per statement up to the first that fails. Fails
// only when the query cannot be sent.
errors::Result<std::vector<PgResult>> runSimple(PGconn* conn, const std::string& sql) {
  if (PQsendQuery(conn, sql.c_str()) != 1) return std::unexpected(connError(conn));
  std::vector<PgResult> results;
  while (PgResult res{PQgetResult(conn)}) results.push_back(std::move(res));
  return results;
}

// What a statement of the SQL did to the transaction it ran in, by the command tag the server gave it. A
// COMMIT that ends a failed transaction is tagged ROLLBACK, and so is a PREPARE TRANSACTION of one.
// ROLLBACK TO SAVEPOINT is tagged ROLLBACK as well: a ROLLBACK while a savepoint of the SQL's may be open is taken
// for that one (the start time, not the tags, decides whether the transaction is still the migration's own).
enum class Tag : char { kBegin, kCommit, kRollback, kPrepare, kSavepoint, kRelease, kOther };

Tag classify(std::string_view tag) {
  if (tag == "BEGIN" || tag == "START TRANSACTION") return Tag::kBegin;
  if (tag == "COMMIT") return Tag::kCommit;
  if (tag == "ROLLBACK") return Tag::kRollback;
  if (tag == "PREPARE TRANSACTION") return Tag::kPrepare;
  if (tag == "SAVEPOINT") return Tag::kSavepoint;
  if (tag == "RELEASE") return Tag::kRelease;
  return Tag::kOther;
}

bool ends(Tag t) { return t == Tag::kCommit || t == Tag::kRollback || t == Tag::kPrepare; }

// The SQL's run: the first failure (the server's error, a lost connection, or a copy to or from the client,
// which a migration cannot serve), and the tags of the statements that completed, in order.
struct TextRun {
  std::optional<errors::Error> failure;
  bool sent = false;
  bool copied = false;
  bool statementFailed = false;  // a statement failed (the server's error), after the tags
  std::vector<Tag> tags;
};

TextRun runText(PGconn* conn, const std::string& sql) {
  TextRun run;
  // libpq sends a text only up to its first NUL byte, so the file would run cut short.
  if (sql.find('\0') != std::string::npos) {
    run.failure = errors::Error("the statement text holds a NUL byte");
    return run;
  }
  if (PQsendQuery(conn, sql.c_str()) != 1) {
    run.failure = connError(conn);
    return run;
  }
  run.sent = true;
  for (;;) {
    const PgResult res(PQgetResult(conn));
    if (res == nullptr) break;
    switch (PQresultStatus(res.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        run.tags.push_back(classify(PQcmdStatus(res.get())));
        break;
      case PGRES_COPY_IN:
        // The server fails the COPY, and with it the transaction it runs in; the rest of the text is skipped.
        run.copied = true;
        if (PQputCopyEnd(conn, std::string(kCopyRefused).c_str()) != 1) run.failure = connError(conn);
        break;
      case PGRES_COPY_OUT:
        // The rows are read and dropped; the text goes on after them, and fails afterwards.
        run.copied = true;
        for (;;) {
          char* row = nullptr;
          const int n = PQgetCopyData(conn, &row, /*async=*/0);
          if (row != nullptr) PQfreemem(row);
          if (n < 0) break;
        }
        break;
      default:
        run.statementFailed = true;
        if (!run.failure) run.failure = resultError(res.get(), conn);
        if (PQstatus(conn) != CONNECTION_OK) return run;
        break;
    }
  }
  if (run.copied) run.failure = errors::Error(std::string(kCopyRefused));
  return run;
}

// How the SQL left the migration's transaction, from the tags of its statements: how that ended (the first
// COMMIT, ROLLBACK or PREPARE TRANSACTION), whether it began another that is still open (replaced), whether any
// statement ran after the end at all, and whether one of those stays committed. In one text, the statements
// after an end run in one implicit transaction up to the next end (a BEGIN among them makes it an explicit one),
// which commits at a COMMIT, or at the end of a text that succeeded with no transaction open.
struct Leaving {
  Tag how;
  bool replaced, later, laterStay;
};

std::optional<Leaving> howLeft(const std::vector<Tag>& tags, bool openAtEnd, bool failed) {
  std::size_t e = 0;
  for (int savepoints = 0; e < tags.size(); ++e) {
    if (tags[e] == Tag::kSavepoint) ++savepoints;
    if (tags[e] == Tag::kRelease && savepoints > 0) --savepoints;
    if (ends(tags[e]) && !(tags[e] == Tag::kRollback && savepoints > 0)) break;
  }
  if (e == tags.size()) return std::nullopt;
  Leaving l{tags[e], openAtEnd, false, false};
  bool segmentHasStatements = false;
  for (std::size_t i = e + 1; i < tags.size(); ++i) {
    if (ends(tags[i])) {
      if (tags[i] == Tag::kCommit && segmentHasStatements) l.laterStay = true;
      segmentHasStatements = false;
    } else if (tags[i] != Tag::kBegin && tags[i] != Tag::kSavepoint && tags[i] != Tag::kRelease) {
      segmentHasStatements = true;
      l.later = true;
    }
  }
  if (segmentHasStatements && !openAtEnd && !failed) l.laterStay = true;
  return l;
}

// Sends ROLLBACK and the reset (in an implicit transaction of its own) as one message: behind a transaction pooler
// that keeps the reset on the server session that ran the SQL.
void rollBackAndReset(PGconn* conn) {
  static const std::string sql = [] {
    std::string out = "ROLLBACK";
    for (const char* statement : kResetSession) out += fmt::format("; {}", statement);
    return out;
  }();
  if (PQsendQuery(conn, sql.c_str()) != 1) return;
  while (PgResult(PQgetResult(conn)) != nullptr) {
  }
}

// The global IDs of the transactions that this session prepared since the migration's own transaction (own)
// began; none when they cannot be asked for.
std::vector<std::string> preparedHere(PGconn* conn, std::int64_t own) {
  const std::string start = std::to_string(own);
  const std::array<const char*, 1> args = {start.c_str()};
  const PgResult found(PQexecParams(conn, kPreparedHere, 1, nullptr, args.data(), nullptr, nullptr, 0));
  std::vector<std::string> gids;
  if (PQresultStatus(found.get()) != PGRES_TUPLES_OK) return gids;
  for (int i = 0; i < PQntuples(found.get()); ++i) gids.emplace_back(PQgetvalue(found.get(), i, 0));
  return gids;
}

// Rolls back every transaction that this session prepared during the migration (own: the migration's own
// transaction), and says what became of them; nullopt when there is none. Left prepared, such a transaction
// would outlive the connection, hold its locks and block the next start's run of the same file. laterStay:
// statements after the PREPARE TRANSACTION stay committed.
std::optional<std::string> rollBackPrepared(PGconn* conn, std::int64_t own, bool laterStay) {
  if (PQstatus(conn) != CONNECTION_OK) return std::nullopt;
  // ROLLBACK PREPARED cannot run in a transaction block; one that the SQL began is to be rolled back anyway, and
  // with it the reset that ran in it, which therefore goes again with the ROLLBACK.
  if (PQtransactionStatus(conn) != PQTRANS_IDLE) rollBackAndReset(conn);
  const std::vector<std::string> gids = preparedHere(conn, own);
  if (gids.empty()) return std::nullopt;
  std::vector<std::string> failed;
  for (const std::string& gid : gids) {
    const std::unique_ptr<char, void (*)(void*)> literal(PQescapeLiteral(conn, gid.c_str(), gid.size()), PQfreemem);
    if (literal == nullptr) {
      failed.push_back(fmt::format("'{}' ({})", escapeName(gid), connError(conn).Text()));
      continue;
    }
    const PgResult res(PQexec(conn, fmt::format("ROLLBACK PREPARED {}", literal.get()).c_str()));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      failed.push_back(fmt::format("{} ({})", literal.get(), resultError(res.get(), conn).Text()));
    }
  }
  if (!failed.empty()) {
    return fmt::format(
        "the SQL prepared a transaction for a two-phase commit, and rolling back {} failed: {}; it stays prepared, "
        "holding its locks, until COMMIT PREPARED or ROLLBACK PREPARED ends it, and the migration is not recorded",
        failed.size() == 1 ? "it" : "them", fmt::join(failed, ", "));
  }
  if (laterStay) {
    return fmt::format(
        "the SQL prepared the migration's transaction for a two-phase commit; it has been rolled back, any statement "
        "after the PREPARE TRANSACTION that ran on its own stays committed, and the migration is not recorded: {}",
        kRerunNote);
  }
  return "the SQL prepared the migration's transaction for a two-phase commit; it has been rolled back, nothing of it "
         "remains, and the migration is not recorded";
}

// What the migration's SQL did to its transaction, told once it is known to have left it (how: as the tags tell
// it; nullopt when they do not). A transaction that the SQL began in its place is rolled back here, and so is
// every transaction that it prepared. beforeError: the SQL went on to fail, or the session was lost.
std::string describeLeaving(PGconn* conn, std::int64_t own, const std::optional<Leaving>& how, bool beforeError) {
  const bool laterStay = how && how->laterStay;
  if (std::optional<std::string> prepared = rollBackPrepared(conn, own, laterStay)) return *std::move(prepared);
  const std::string_view had = beforeError ? "had " : "";
  const std::string_view first = beforeError ? " before this error" : "";
  if (how && how->how == Tag::kCommit) {
    return fmt::format(
        "the SQL {}committed the migration's transaction{}{}, so its statements up to that commit stay committed{}, "
        "and the migration is not recorded: {}",
        had, how->replaced && !beforeError ? " and began another" : "", first,
        laterStay ? ", as do statements after it that ran on their own"
        : how->later ? " (those after it are rolled back)"
                     : "",
        kRerunNote);
  }
  if (how && how->how == Tag::kRollback) {
    if (laterStay) {
      return fmt::format(
          "the SQL {}rolled back the migration's transaction{}; statements after the rollback that ran on their own "
          "stay committed, and the migration is not recorded: {}",
          had, first, kRerunNote);
    }
    return fmt::format(
        "the SQL {}rolled back the migration's transaction{}{}; nothing of it remains, and the migration is not "
        "recorded",
        had, first, how->replaced && !beforeError ? " and began another, which is rolled back too" : "");
  }
  return fmt::format(
      "the SQL ended the migration's transaction; whatever it committed stays committed, and the migration is not "
      "recorded: {}",
      kRerunNote);
}

}  // namespace

const errors::Error& TransactionLeft() {
  static const errors::Error err("transaction control statements are refused inside a migration");
  return err;
}

errors::Result<> applyMigration(Pool& db, const Migration& m, const RecordTable& table) {
  const std::string version = escapeName(m.Version);
  // The migration's own transaction, by its start time.
  std::int64_t own = 0;
  auto begun = TransactionAccess::BeginWith(db, [&own](PGconn* conn) -> errors::Result<> {
    if (PQsendQuery(conn, kBegin.c_str()) != 1) return std::unexpected(connError(conn));
    std::optional<std::string> read;
    std::optional<errors::Error> failure;
    for (int i = 0;; ++i) {
      const PgResult res(PQgetResult(conn));
      if (res == nullptr) break;
      if (!succeeded(res.get())) {
        if (!failure) failure = resultError(res.get(), conn);
      } else if (i == 0 && PQntuples(res.get()) == 1 && !PQgetisnull(res.get(), 0, 0)) {
        read = PQgetvalue(res.get(), 0, 0);
      }
    }
    if (failure) return std::unexpected(*std::move(failure));
    const std::optional<std::int64_t> start = read ? parseMicros(*read) : std::nullopt;
    if (!start) return std::unexpected(errors::Error(fmt::format("unexpected start time \"{}\"", read.value_or(""))));
    if (PQtransactionStatus(conn) != PQTRANS_INTRANS) return std::unexpected(connError(conn));
    own = *start;
    return {};
  });
  if (!begun) {
    return errors::Wrap(fmt::format("beginning transaction for migration {}", version), std::move(begun).error());
  }
  Transaction& tx = *begun;
  PGconn* conn = TransactionAccess::Connection(tx);
  // From here on a failure closes the connection instead of rolling back and reusing it: prepared statements
  // and advisory locks outlive a rollback, and so does whatever the SQL ran after ending its transaction. The
  // server rolls back what is still open when the connection goes.
  const auto fail = [&](std::string context, errors::Error cause) {
    TransactionAccess::Abandon(tx);
    return errors::Wrap(std::move(context), std::move(cause));
  };
  const std::string executing = fmt::format("executing migration {}", version);

  TextRun run = runText(conn, m.SQL);
  if (run.failure) {
    // Still open and sound: the text never reached the server, and nothing of it ran.
    if (!run.sent) return fail(executing, *std::move(run.failure));
    // Closing the connection does not end the server session behind a transaction pooler, which hands it to its
    // next client with what outlived the rollback; the reset goes in the ROLLBACK's own message, which the
    // pooler keeps on the session that ran the SQL.
    const PGTransactionStatusType status = PQtransactionStatus(conn);
    const bool open = status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
    if (status == PQTRANS_INERROR) rollBackAndReset(conn);
    const std::optional<Leaving> how = howLeft(run.tags, open, run.statementFailed);
    // The SQL failed inside the migration's own transaction (or the session ended there): nothing of it remains.
    if (!how) return fail(executing, *std::move(run.failure));
    return fail(executing, errors::Error(describeLeaving(conn, own, how, /*beforeError=*/true), *std::move(run.failure)));
  }
  // A COMMIT, ROLLBACK, END or PREPARE TRANSACTION as the SQL's last word leaves no transaction open.
  if (PQtransactionStatus(conn) != PQTRANS_INTRANS) {
    const std::optional<Leaving> how = howLeft(run.tags, /*openAtEnd=*/false, /*failed=*/false);
    return fail(executing, errors::Error(describeLeaving(conn, own, how, /*beforeError=*/false), TransactionLeft()));
  }

  // One round trip, one simple query: the reset, the record row (which also tells whether the open transaction is
  // still the one begun above), the deferred triggers and the reset again. Should the SQL have put another transaction
  // in its place, all of it runs in that one, and is rolled back with it. One message rather than a pipeline of
  // statements each with its own Parse, Bind and Execute: that is what keeps the cost of the record round trip
  // near that of a plain INSERT. The row's values go as literals, escaped by libpq for the connection's
  // encoding; PQescapeLiteral writes an E'' literal when it needs one, which standard_conforming_strings does not
  // change.
  const auto literal = [conn](const std::string& value) -> std::optional<std::string> {
    const std::unique_ptr<char, void (*)(void*)> escaped(PQescapeLiteral(conn, value.c_str(), value.size()), PQfreemem);
    if (escaped == nullptr) return std::nullopt;
    return std::string(escaped.get());
  };
  const std::optional<std::string> versionLiteral = literal(m.Version), descriptionLiteral = literal(m.Description);
  if (!versionLiteral || !descriptionLiteral) {
    return fail(fmt::format("recording migration {}", version), connError(conn));
  }
  std::string sql;
  for (const char* statement : kResetBeforeRow) fmt::format_to(std::back_inserter(sql), "{}; ", statement);
  const std::size_t recordAt = kResetBeforeRow.size();
  fmt::format_to(std::back_inserter(sql), "INSERT INTO {} (version, description) VALUES ({}, {}) RETURNING {}; {}; ",
                 table.Name, *versionLiteral, *descriptionLiteral, kRecordReturns, kImmediate);
  fmt::format_to(std::back_inserter(sql), fmt::runtime(kStillThere), table.Name, *versionLiteral);
  for (const char* statement : kResetSession) fmt::format_to(std::back_inserter(sql), "; {}", statement);
  auto results = runSimple(conn, sql);
  if (!results) return fail(executing, std::move(results).error());

  // The record row tells whether its transaction is the migration's own, by the start time it returns.
  const PGresult* recorded = recordAt < results->size() ? (*results)[recordAt].get() : nullptr;
  const bool rowBack = recorded != nullptr && succeeded(recorded) && PQntuples(recorded) == 1;
  const std::optional<std::int64_t> current =
      rowBack && !PQgetisnull(recorded, 0, 0) ? parseMicros(PQgetvalue(recorded, 0, 0)) : std::nullopt;
  if (current != own) {
    // Another transaction; or the row failed or was not written, and the failure below says so, unless the
    // statements' tags show that the SQL left the migration's own transaction.
    const std::optional<Leaving> how = howLeft(run.tags, /*openAtEnd=*/true, /*failed=*/false);
    if (current || how) {
      return fail(executing, errors::Error(describeLeaving(conn, own, how, /*beforeError=*/false), TransactionLeft()));
    }
  }
  // A statement that failed is the last to give a result: the server skips the rest.
  for (std::size_t i = 0; i < results->size(); ++i) {
    const PGresult* res = (*results)[i].get();
    if (i == recordAt) {
      const std::string context = fmt::format("recording migration {}", version);
      if (!succeeded(res)) return fail(context, resultError(res, conn));
      // A rule or a trigger on the table may turn the row into nothing, or into several.
      if (PQntuples(res) != 1) {
        return fail(context, errors::Error(fmt::format(
                                 "the record row was not written to {} ({} row(s) inserted): a rule or trigger on "
                                 "the table stands in the way; the migration is rolled back",
                                 escapeName(table.Name), PQntuples(res))));
      }
    } else if (i == recordAt + 2) {
      // Written, and then removed, changed or put elsewhere by a rule or a trigger: the next start would not see it.
      const std::string context = fmt::format("recording migration {}", version);
      if (!succeeded(res)) return fail(context, resultError(res, conn));
      if (PQntuples(res) != 1 || std::string_view(PQgetvalue(res, 0, 0)) == "0") {
        return fail(context, errors::Error(fmt::format(
                                 "the record row is not in {} once the table's rules and triggers have run: a rule or "
                                 "trigger on the table stands in the way; the migration is rolled back",
                                 escapeName(table.Name))));
      }
    } else if (!succeeded(res)) {
      // The deferred checks are the commit's own, run early.
      if (i == recordAt + 1) return fail(fmt::format("committing migration {}", version), resultError(res, conn));
      return fail(fmt::format("resetting the session after migration {}", version), resultError(res, conn));
    }
  }
  if (current != own || results->size() != recordAt + 3 + kResetSession.size()) {
    return fail(executing, errors::Error("the record round trip gave fewer results than it has statements"));
  }

  // Should the commit fail, the server rolls back the SQL's settings and the reset's alike, and what
  // outlives a rollback (prepared statements, advisory locks) the reset has already undone: the session is
  // as fresh either way, and the connection can go back to the pool.
  if (auto committed = tx.Commit(); !committed) {
    return errors::Wrap(fmt::format("committing migration {}", version), std::move(committed).error());
  }
  return {};
}

}  // namespace quarn::database
