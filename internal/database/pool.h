#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace quarn::database {

struct Conn;      // one libpq connection with its birth time; defined beside libpq, in pq.h
class PoolState;  // limits, idle connections and counters, shared by a pool and the connections it lent out

// Gives a leased connection back to its pool, which keeps it idle for reuse, or closes it when it is broken,
// not idle on the server (left inside a transaction), older than the pool's lifetime, or beyond the idle limit.
// An idle connection is checked again before its next use (see Pool).
struct LeaseReturn {
  std::shared_ptr<PoolState> pool;
  void operator()(Conn* conn) const noexcept;
};
// One connection taken from a pool; it goes back when the lease is destroyed.
using Lease = std::unique_ptr<Conn, LeaseReturn>;

// The defaults are the limits that Open sets.
struct PoolLimits {
  int MaxOpen = 20;  // positive; a caller that needs one more waits until one is released
  int MaxIdle = 5;
  std::chrono::nanoseconds MaxLifetime = std::chrono::minutes(30);  // zero: connections never expire
};

// A snapshot of a pool's counters.
struct PoolStats {
  int Open = 0;  // idle, in use, and being connected
  int Idle = 0;
  int InUse = 0;           // Open - Idle
  std::int64_t Waits = 0;  // callers that had to wait for a connection, counted once each
};

// The error of every operation on a pool after Close has begun, recognised by identity.
const errors::Error& PoolClosed();
// The cause of a failed Commit when the server ended the transaction with a rollback instead (because a
// statement of it had failed), recognised by identity.
const errors::Error& CommitRolledBack();

// A transaction with the server's default options. It holds one connection from its beginning to its commit
// or rollback, and all its statements use that connection. Destroying it before Commit rolls it back (the
// outcome is ignored).
class Transaction {
 public:
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Sends sql as one simple-protocol query: it may hold several statements, which the server runs in order
  // until the first error, or none at all.
  [[nodiscard]] errors::Result<> Exec(const std::string& sql);
  // Runs one statement with positional parameters $1, $2, ... bound to the text values of args.
  [[nodiscard]] errors::Result<> Exec(const std::string& sql, std::initializer_list<std::string_view> args);
  // Finishes the transaction whether or not the commit succeeds; the connection goes back to the pool.
  [[nodiscard]] errors::Result<> Commit();
  // Finishes the transaction; the outcome of the rollback is ignored.
  void Rollback() noexcept;

 private:
  friend class Pool;
  friend struct TransactionAccess;
  explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;  // empty once the transaction has finished
};

// The database pool handle over libpq. Safe for use from many threads at once.
//
// Before an idle connection is used again, the pool checks it without waiting: libpq must still count it as
// open, and what the server sent meanwhile must not end it (a server that restarts or terminates the session
// says so and closes the socket). A connection found broken is closed and the next idle one, or a new one,
// is taken instead; so a statement is only ever sent once, and only on a connection that was sound just
// before. A connection that breaks after a statement has gone out fails that statement, which is not sent
// again: the server may have run it.
class Pool {
 public:
  // Makes a pool for databaseURL without connecting: the URL goes to libpq unchanged, so a text that it cannot
  // parse, an unreachable server or refused credentials show up at the first connection. Fails only when the
  // pool's own resources (its expiry thread) cannot be had.
  [[nodiscard]] static errors::Result<std::unique_ptr<Pool>> Create(std::string databaseURL, PoolLimits limits);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the pool like Close.
  ~Pool();

  // Closes every idle connection and refuses new work with PoolClosed(); connections still leased are
  // closed as they return. Closing again does nothing.
  errors::Result<> Close();

  // Takes a connection, opening one if none is idle, and has the server answer an empty query on it.
  [[nodiscard]] errors::Result<> Ping();
  // Sends sql outside any transaction as one simple-protocol query (see Transaction::Exec).
  [[nodiscard]] errors::Result<> Exec(const std::string& sql);
  // Runs a query with positional parameters bound to the text values of args, outside any transaction, and
  // reads its single row's single column as a 64-bit signed integer.
  [[nodiscard]] errors::Result<std::int64_t> QueryInt64(const std::string& sql,
                                                        std::initializer_list<std::string_view> args);
  // Begins a transaction with default options on a connection of its own.
  [[nodiscard]] errors::Result<Transaction> Begin();

  [[nodiscard]] PoolStats Stats() const;

 private:
  friend struct TransactionAccess;
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  [[nodiscard]] errors::Result<Lease> acquire();
  std::shared_ptr<PoolState> state_;
};

// Creates the pool from databaseURL with at most 20 open and at most 5 idle connections, each closed once it is
// 30 minutes old, and pings the database once. On failure nothing is left open: "opening database: %w" or
// "pinging database: %w".
[[nodiscard]] errors::Result<std::unique_ptr<Pool>> Open(std::string_view databaseURL);

}  // namespace quarn::database
