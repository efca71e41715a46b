#pragma once

// libpq details of the database component. No other component includes this header.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/pool.h"
#include "internal/httpserver/blocking.h"
#include "internal/errors/error.h"

namespace quarn::database {

struct PgConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// One pooled connection. Its lifetime runs from the moment it was made, not from its last use.
struct Conn {
  Conn(PgConn connection, std::chrono::steady_clock::time_point created)
      : pg(std::move(connection)), createdAt(created), socket(PQsocket(pg.get())) {}
  PgConn pg;
  std::chrono::steady_clock::time_point createdAt;
  // Its socket, which a call's loop keeps registered between statements (libpq keeps it until the connection
  // is closed).
  httpserver::WaitedDescriptor socket;
  // The session's statement_timeout in milliseconds (0: none), read with the first statement that a pipeline sent
  // on the connection (see Pool); -1 until then.
  std::int64_t sessionTimeoutMs = -1;
};

// libpq's message about conn (why it could not connect, or why it was lost), folded into one line.
errors::Error connError(const PGconn* conn);

// The way the component's own sources reach behind Pool and Transaction, to speak libpq on a transaction's
// connection.
struct TransactionAccess {
  // Takes a connection of db and sends beginSQL as one simple-protocol query that begins a transaction; returns
  // the transaction and the result of beginSQL's last statement.
  [[nodiscard]] static errors::Result<std::pair<Transaction, PgResult>> Begin(Pool& db, const std::string& beginSQL);
  // Takes a connection of db and has begin open a transaction on it, in whatever way it likes (a pipeline, for
  // one); begin fails when it could not, and the connection then goes back to the pool, which closes it unless
  // it is idle.
  [[nodiscard]] static errors::Result<Transaction> BeginWith(Pool& db,
                                                             const std::function<errors::Result<>(PGconn*)>& begin);
  // The rows of a query without parameters, outside any transaction, each field as text (NULL as empty).
  [[nodiscard]] static errors::Result<std::vector<std::vector<std::string>>> Rows(Pool& db, const std::string& sql);
  // The connection tx holds; nullptr once it has finished.
  static PGconn* Connection(Transaction& tx) noexcept;
  // Finishes tx without sending anything and closes its connection instead of giving it back to the pool, for
  // a session that holds what a rollback would not undo. The server rolls back what is still open.
  static void Abandon(Transaction& tx) noexcept;
};

// The error of a failed result: for an error the server reported, "SEVERITY: message (SQLSTATE code)" with the
// SQLSTATE as the error's code; for one that libpq made itself (a lost connection, no result at all), libpq's
// message.
errors::Error resultError(const PGresult* res, const PGconn* conn);

}  // namespace quarn::database
