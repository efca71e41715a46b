#pragma once

// libpq details of the database component. No other component includes this header.

#include <libpq-fe.h>

#include <chrono>
#include <memory>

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
  PgConn pg;
  std::chrono::steady_clock::time_point createdAt;
};

// libpq's message about conn (why it could not connect, or why it was lost), folded into one line.
errors::Error connError(const PGconn* conn);

// The error of a failed result: for an error the server reported, "SEVERITY: message (SQLSTATE code)" with the
// SQLSTATE as the error's code; for one that libpq made itself (a lost connection, no result at all), libpq's
// message.
errors::Error resultError(const PGresult* res, const PGconn* conn);

}  // namespace quarn::database
