// One migration's transaction: its SQL, the proof that the SQL kept to that transaction, the reset of the
// session, the record row and the commit.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/detail.h"
#include "internal/database/pq.h"

namespace quarn::database {
namespace {

// Begins the transaction and marks it, without taking a snapshot, so that the SQL may still open with SET
// TRANSACTION (isolation level, READ ONLY, DEFERRABLE, SNAPSHOT), which must come before any query. Three marks,
// each of which PostgreSQL undoes in its own way:
// - SET LOCAL lasts exactly as long as the transaction (a rollback to a savepoint keeps what was set before it,
//   AND CHAIN does not carry it over), unless the SQL resets it (RESET ALL);
// - the lock, for that case: only the end of this very transaction releases it (again, a rollback to a
//   savepoint keeps a lock taken before it), and a prepared transaction keeps it, which is how that one is
//   found. ACCESS SHARE needs no more than the SELECT privilege that the count query needs anyway, no statement
//   that follows takes it (the record row takes ROW EXCLUSIVE), and a transaction that the SQL began in its
//   place holds it only if that reads schema_migrations;
// - a plain SET outlives its transaction only if that commits (or is prepared): it tells how an ended
//   transaction ended.
constexpr const char* kBegin =
    "BEGIN; LOCK TABLE schema_migrations IN ACCESS SHARE MODE; SET LOCAL quarn.migration_open = on; SET "
    "quarn.migration_committed = on";
// The marks of kBegin as the SQL left them: the first is "on" while the transaction begun there is open, the
// second says how it ended. The SQL may have set search_path, so every name of the service's own is qualified.
constexpr const char* kMarks =
    "SELECT pg_catalog.current_setting('quarn.migration_open', true), "
    "pg_catalog.current_setting('quarn.migration_committed', true)";
// Whether this session still holds the lock of kBegin on the table $1, for when the SQL reset the settings.
constexpr const char* kHoldsLock =
    "SELECT EXISTS (SELECT FROM pg_catalog.pg_locks WHERE locktype OPERATOR(pg_catalog.=) 'relation' AND relation "
    "OPERATOR(pg_catalog.=) $1::pg_catalog.oid AND mode OPERATOR(pg_catalog.=) 'AccessShareLock' AND granted AND "
    "pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid())";
constexpr const char* kCommittedMark = "SELECT pg_catalog.current_setting('quarn.migration_committed', true)";
// The prepared transaction that holds the lock of kBegin on the table $1 and was prepared by this session: a
// prepared transaction's locks have no backend, they keep the virtual transaction ID of the session that
// prepared them (in older releases "-1/" and the transaction ID), and its transaction ID lock shares that. The
// virtual transaction ID begins with the session's backend slot, which a later session may reuse: so it must
// also have been prepared since this session began.
constexpr const char* kPreparedGid =
    "SELECT p.gid FROM pg_catalog.pg_locks r JOIN pg_catalog.pg_locks x ON x.virtualtransaction "
    "OPERATOR(pg_catalog.=) r.virtualtransaction AND x.locktype OPERATOR(pg_catalog.=) 'transactionid' JOIN "
    "pg_catalog.pg_prepared_xacts p ON p.transaction OPERATOR(pg_catalog.=) x.transactionid WHERE r.locktype "
    "OPERATOR(pg_catalog.=) 'relation' AND r.relation OPERATOR(pg_catalog.=) $1::pg_catalog.oid AND r.mode "
    "OPERATOR(pg_catalog.=) 'AccessShareLock' AND r.granted AND r.pid IS NULL AND p.database OPERATOR(pg_catalog.=) "
    "pg_catalog.current_database() AND pg_catalog.split_part(r.virtualtransaction, '/', 1) OPERATOR(pg_catalog.=) "
    "ANY (ARRAY['-1', (SELECT pg_catalog.split_part(v.virtualtransaction, '/', 1) FROM pg_catalog.pg_locks v WHERE "
    "v.locktype OPERATOR(pg_catalog.=) 'virtualxid' AND v.pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid() "
    "LIMIT 1)]) AND p.prepared OPERATOR(pg_catalog.>=) (SELECT a.backend_start FROM pg_catalog.pg_stat_activity a "
    "WHERE a.pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid())";

// Undo what a migration's SQL may have set in its session, as DISCARD ALL would; that one statement is refused
// in a transaction block, these are not. They run inside the migration's transaction, before its record
// row, so that they reach the very server session that ran the SQL (behind a transaction pooler the next
// transaction may run on another) and take effect with the commit. The identity goes first, so that the rest
// and the record row run as the service's own role: SESSION AUTHORIZATION DEFAULT returns to the role that
// logged in, and RESET ROLE then to the role that the connection's own settings name, if any. Cursors go
// before the temporary tables they may read.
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

// Sends ROLLBACK, the committed mark's query and the reset (in an implicit transaction of its own) as one
// message, and returns the mark as it stood before the reset cleared it.
std::optional<std::string> rollBackAndReset(PGconn* conn) {
  static const std::string sql = [] {
    std::string out = fmt::format("ROLLBACK; {}", kCommittedMark);
    for (const char* statement : kResetSession) out += fmt::format("; {}", statement);
    return out;
  }();
  if (PQsendQuery(conn, sql.c_str()) != 1) return std::nullopt;
  std::optional<std::string> mark;
  for (int i = 0;; ++i) {
    const PgResult res(PQgetResult(conn));
    if (res == nullptr) break;
    // The second statement's result is the mark; a null setting reads as no mark.
    if (i == 1 && PQresultStatus(res.get()) == PGRES_TUPLES_OK && PQntuples(res.get()) == 1 &&
        !PQgetisnull(res.get(), 0, 0)) {
      mark = PQgetvalue(res.get(), 0, 0);
    }
  }
  return mark;
}

// With the default search_path, after the reset: the table that the count query of the next start reads.
constexpr const char* kRecord = "INSERT INTO schema_migrations (version, description) VALUES ($1, $2)";

bool succeeded(const PGresult* res) {
  const ExecStatusType status = PQresultStatus(res);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// One statement of a pipeline, with the text values of its parameters.
struct Step {
  const char* sql;
  std::vector<const char*> args;
};

// Sends steps in one round trip (libpq's pipeline mode) and returns one result per step, in order. After a
// failed step the server skips the rest, whose results then report that. Fails only when the pipeline itself
// breaks down, as with a lost connection.
errors::Result<std::vector<PgResult>> runPipeline(PGconn* conn, const std::vector<Step>& steps) {
  if (PQenterPipelineMode(conn) != 1) return std::unexpected(connError(conn));
  for (const Step& step : steps) {
    if (PQsendQueryParams(conn, step.sql, static_cast<int>(step.args.size()), /*paramTypes=*/nullptr, step.args.data(),
                          /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                          /*resultFormat=*/0) != 1) {
      return std::unexpected(connError(conn));
    }
  }
  if (PQpipelineSync(conn) != 1) return std::unexpected(connError(conn));
  std::vector<PgResult> results;
  results.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    PgResult res(PQgetResult(conn));
    if (res == nullptr) return std::unexpected(connError(conn));
    // Each step's result is followed by a null that closes it.
    while (PgResult(PQgetResult(conn)) != nullptr) {
    }
    results.push_back(std::move(res));
  }
  const PgResult sync(PQgetResult(conn));
  if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) return std::unexpected(connError(conn));
  if (PQexitPipelineMode(conn) != 1) return std::unexpected(connError(conn));
  return results;
}

// The value of a one-row, one-column query run with args, or nullopt when it fails or gives NULL.
std::optional<std::string> queryText(PGconn* conn, const char* sql, const std::vector<const char*>& args) {
  const PgResult res(PQexecParams(conn, sql, static_cast<int>(args.size()), nullptr, args.data(), nullptr, nullptr, 0));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1 || PQgetisnull(res.get(), 0, 0)) {
    return std::nullopt;
  }
  return std::string(PQgetvalue(res.get(), 0, 0));
}

constexpr std::string_view kRerunNote =
    "the next start runs the file again from its first statement and may fail on them (\"already exists\") until "
    "the file is fixed";

// Rolls back the migration's transaction if the SQL prepared it for a two-phase commit, and says what became of
// it; nullopt when it is not prepared. tableOid: the table that kBegin locked. Left prepared, the transaction
// would outlive the connection, hold its locks and block the next start's run of the same file. laterStay: the
// statements after the PREPARE TRANSACTION ran on their own, and committed.
std::optional<std::string> rollBackPrepared(PGconn* conn, const std::string& tableOid, bool laterStay) {
  const std::optional<std::string> gid = queryText(conn, kPreparedGid, {tableOid.c_str()});
  if (!gid) return std::nullopt;
  std::unique_ptr<char, void (*)(void*)> literal(PQescapeLiteral(conn, gid->c_str(), gid->size()), PQfreemem);
  if (literal == nullptr) return std::nullopt;
  // ROLLBACK PREPARED cannot run in a transaction block; one that the SQL began in place of the prepared one is to
  // be rolled back anyway.
  if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
    const PgResult rolledBack(PQexec(conn, "ROLLBACK"));
  }
  const PgResult res(PQexec(conn, fmt::format("ROLLBACK PREPARED {}", literal.get()).c_str()));
  if (PQresultStatus(res.get()) == PGRES_COMMAND_OK) {
    if (laterStay) {
      return fmt::format(
          "the SQL prepared the migration's transaction for a two-phase commit; it has been rolled back, any "
          "statement after the PREPARE TRANSACTION stays committed, and the migration is not recorded: {}",
          kRerunNote);
    }
    return "the SQL prepared the migration's transaction for a two-phase commit; it has been rolled back, nothing of "
           "it remains, and the migration is not recorded";
  }
  return fmt::format(
      "the SQL prepared the migration's transaction for a two-phase commit, as {}, and rolling it back failed ({}); "
      "it stays prepared, holding its locks, until COMMIT PREPARED or ROLLBACK PREPARED ends it",
      literal.get(), resultError(res.get(), conn).Text());
}

// What the migration's SQL did to its transaction, told once it is known to have left it: the transaction is
// still open as a prepared transaction, which is then rolled back here, or mark (kBegin's setting, as the
// SQL's last statement left it; nullopt when it could not be read) says whether it committed. replaced: the SQL
// began another transaction, which is still open and is rolled back here.
std::string describeLeaving(PGconn* conn, const std::string& tableOid, const std::optional<std::string>& mark,
                            bool replaced) {
  if (replaced) {
    const PgResult rolledBack(PQexec(conn, "ROLLBACK"));
  }
  // Still open without the session: PREPARE TRANSACTION, whether or not the SQL began another transaction after it.
  if (std::optional<std::string> prepared = rollBackPrepared(conn, tableOid, /*laterStay=*/!replaced)) {
    return *std::move(prepared);
  }
  if (mark == "on") {
    return fmt::format(
        "the SQL committed the migration's transaction{}, so its statements up to that commit stay committed{}, and "
        "the migration is not recorded: {}",
        replaced ? " and began another" : "",
        replaced ? " (those after it are rolled back)" : ", as does any statement after it", kRerunNote);
  }
  if (mark) {
    if (replaced) {
      return "the SQL rolled back the migration's transaction and began another, which is rolled back too; nothing "
             "of it remains, and the migration is not recorded";
    }
    return fmt::format(
        "the SQL rolled back the migration's transaction; any statement after the rollback stays committed, and the "
        "migration is not recorded: {}",
        kRerunNote);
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

errors::Result<> applyMigration(Pool& db, const Migration& m, const std::string& tableOid) {
  auto begun = TransactionAccess::Begin(db, kBegin);
  if (!begun) {
    return errors::Wrap(fmt::format("beginning transaction for migration {}", m.Version), std::move(begun).error());
  }
  Transaction& tx = begun->first;
  PGconn* conn = TransactionAccess::Connection(tx);
  // From here on a failure closes the connection instead of rolling back and reusing it: prepared statements
  // and advisory locks outlive a rollback, and so does whatever the SQL ran after ending its transaction. The
  // server rolls back what is still open when the connection goes.
  const auto fail = [&](std::string context, errors::Error cause) {
    TransactionAccess::Abandon(tx);
    return errors::Wrap(std::move(context), std::move(cause));
  };
  const std::string executing = fmt::format("executing migration {}", m.Version);

  if (auto executed = tx.Exec(m.SQL); !executed) {
    // Still open and sound: the text never reached the server, and nothing of it ran.
    if (PQtransactionStatus(conn) == PQTRANS_INTRANS) return fail(executing, std::move(executed).error());
    // The SQL may have committed part of itself before the statement that failed. Closing the connection does
    // not end the server session behind a transaction pooler, which hands it to its next client with what
    // outlived the rollback; the reset goes in the ROLLBACK's own message, which the pooler keeps on the
    // session that ran the SQL. The mark is read between the two, before RESET ALL clears it.
    const std::optional<std::string> committedMark =
        PQtransactionStatus(conn) == PQTRANS_INERROR ? rollBackAndReset(conn) : queryText(conn, kCommittedMark, {});
    // Kept as if committed: the SQL committed or prepared the migration's transaction before the error.
    if (committedMark == "on") {
      if (std::optional<std::string> prepared = rollBackPrepared(conn, tableOid, /*laterStay=*/false)) {
        return fail(executing, errors::Error(*std::move(prepared), std::move(executed).error()));
      }
      return fail(executing, errors::Error(fmt::format("the SQL had committed the migration's transaction before this "
                                                       "error, so its statements up to that commit stay committed "
                                                       "and the migration is not recorded: {}",
                                                       kRerunNote),
                                           std::move(executed).error()));
    }
    return fail(executing, std::move(executed).error());
  }
  // A COMMIT, ROLLBACK, END or PREPARE TRANSACTION as the SQL's last word leaves no transaction open.
  if (PQtransactionStatus(conn) != PQTRANS_INTRANS) {
    const std::optional<std::string> mark = queryText(conn, kCommittedMark, {});
    return fail(executing, errors::Error(describeLeaving(conn, tableOid, mark, /*replaced=*/false), TransactionLeft()));
  }

  // One round trip: the marks that tell whether the open transaction is still the one begun above, the reset,
  // and the record row. Should the SQL have put another transaction in its place, the reset and the row run in
  // that one, and are rolled back with it.
  std::vector<Step> steps;
  steps.reserve(kResetSession.size() + 2);
  steps.push_back(Step{kMarks, {}});
  for (const char* statement : kResetSession) steps.push_back(Step{statement, {}});
  steps.push_back(Step{kRecord, {m.Version.c_str(), m.Description.c_str()}});
  auto results = runPipeline(conn, steps);
  if (!results) return fail(executing, std::move(results).error());

  const PGresult* marks = (*results)[0].get();
  if (!succeeded(marks) || PQntuples(marks) != 1) return fail(executing, resultError(marks, conn));
  const auto mark = [marks](int column) -> std::optional<std::string> {
    if (PQgetisnull(marks, 0, column)) return std::nullopt;
    return std::string(PQgetvalue(marks, 0, column));
  };
  // Without the setting (the SQL ran RESET ALL), a second round trip asks for the lock; a transaction that the
  // reset or the row has failed cannot be asked, and fails with their error below.
  if (mark(0) != "on" && PQtransactionStatus(conn) == PQTRANS_INTRANS &&
      queryText(conn, kHoldsLock, {tableOid.c_str()}) != "t") {
    return fail(executing,
                errors::Error(describeLeaving(conn, tableOid, mark(1), /*replaced=*/true), TransactionLeft()));
  }
  for (std::size_t i = 1; i <= kResetSession.size(); ++i) {
    const PGresult* res = (*results)[i].get();
    if (!succeeded(res)) {
      return fail(fmt::format("resetting the session after migration {}", m.Version), resultError(res, conn));
    }
  }
  if (const PGresult* recorded = results->back().get(); !succeeded(recorded)) {
    return fail(fmt::format("recording migration {}", m.Version), resultError(recorded, conn));
  }

  // Should the commit fail, the server rolls back the SQL's settings and the reset's alike, and what
  // outlives a rollback (prepared statements, advisory locks) the reset has already undone: the session is
  // as fresh either way, and the connection can go back to the pool.
  if (auto committed = tx.Commit(); !committed) {
    return errors::Wrap(fmt::format("committing migration {}", m.Version), std::move(committed).error());
  }
  return {};
}

}  // namespace quarn::database
