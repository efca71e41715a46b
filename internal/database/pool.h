#pragma once

#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/database/rows.h"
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
  // The most statements that the calls of one HTTP worker may have in flight on one connection at once (see
  // Pool); 1 gives every statement a connection of its own.
  int MaxPipelined = 1;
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

// The error of a call whose time limit passed, recognised by identity: while it waited for a connection, or
// while its statement ran, which is then cancelled on the server (see Pool).
const errors::Error& DeadlineExceeded();
// The error of QueryRow when the query returned no row, recognised by identity.
const errors::Error& NoRows();

// The SQLSTATE of the server's error in err's chain ("23505" for a unique violation), or empty when the
// server reported none (the connection failed, the pool is closed, a value could not be read).
[[nodiscard]] inline std::string_view SqlState(const errors::Error& err) { return err.Code(); }
inline constexpr std::string_view kUniqueViolation = "23505";

// When a call gives up: the time limit that a caller may set on one call.
using Deadline = std::chrono::steady_clock::time_point;

// A statement's text as libpq reads it, up to its terminating NUL: a literal or a std::string, which must
// outlive the call. Never copied.
class Sql {
 public:
  Sql(const char* text) noexcept : text_(text) {}                              // NOLINT: implicit by design
  Sql(const std::string& text) noexcept : text_(text.c_str(), text.size()) {}  // NOLINT
  Sql(std::nullptr_t) = delete;
  [[nodiscard]] const char* CStr() const noexcept { return text_.data(); }
  // The whole text; for a std::string it may hold a NUL, which the call then refuses.
  [[nodiscard]] std::string_view Text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// One positional parameter ($1, $2, ...): text, a number or a boolean in the server's text form, or NULL.
// Text is viewed, not copied, and must outlive the call. The server converts the text to the type that the
// statement gives the parameter, and refuses one it cannot convert.
class Arg {
 public:
  Arg(std::string_view text) noexcept : text_(text) {}    // NOLINT: implicit by design
  Arg(const char* text) noexcept : text_(text) {}         // NOLINT
  Arg(const std::string& text) noexcept : text_(text) {}  // NOLINT
  Arg(bool value) noexcept : text_(value ? "t" : "f") {}  // NOLINT
  Arg(std::nullopt_t) noexcept : null_(true) {}           // NOLINT: NULL
  Arg(double value) noexcept {                            // NOLINT
    // to_chars writes a NaN's sign bit ("-nan", what 0.0 / 0.0 gives on x86-64), which numeric refuses; the
    // server's own form is taken by every type.
    if (std::isnan(value)) {
      text_ = "NaN";
      return;
    }
    digits(std::to_chars(digits_, digits_ + sizeof digits_, value));
  }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T value)
  noexcept {  // NOLINT
    digits(std::to_chars(digits_, digits_ + sizeof digits_, value));
  }
  template <typename T>
  Arg(const std::optional<T>& value) noexcept : Arg(value ? Arg(*value) : Arg(std::nullopt)) {}  // NOLINT
  Arg(std::nullptr_t) = delete;

  Arg(const Arg& other) noexcept { *this = other; }
  Arg& operator=(const Arg& other) noexcept {
    std::memcpy(digits_, other.digits_, sizeof digits_);
    null_ = other.null_;
    inDigits_ = other.inDigits_;
    text_ = inDigits_ ? std::string_view(digits_, other.text_.size()) : other.text_;
    return *this;
  }

  [[nodiscard]] bool IsNull() const noexcept { return null_; }
  [[nodiscard]] std::string_view Text() const noexcept { return text_; }

 private:
  void digits(std::to_chars_result written) noexcept {
    inDigits_ = true;
    text_ = std::string_view(digits_, static_cast<std::size_t>(written.ptr - digits_));
  }
  std::string_view text_;
  char digits_[32] = {};  // a number's text: the longest, a double's shortest exact form, needs 24
  bool null_ = false;
  bool inDigits_ = false;
};

// The parameters of one call, viewed: a braced list ({id, name}) or a span for a list built at run time.
class Args {
 public:
  Args() noexcept = default;
  Args(std::initializer_list<Arg> args) noexcept : args_(args.begin(), args.size()) {}  // NOLINT
  Args(std::span<const Arg> args) noexcept : args_(args) {}                             // NOLINT
  [[nodiscard]] std::span<const Arg> Values() const noexcept { return args_; }

 private:
  std::span<const Arg> args_;
};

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
  // Runs one statement with positional parameters $1, $2, ... bound to args.
  [[nodiscard]] errors::Result<> Exec(const std::string& sql, Args args);
  // Pool::Query and Pool::QueryRow on the transaction's connection. A statement cancelled at its time limit
  // fails the transaction, as any failed statement does: it can then only roll back.
  [[nodiscard]] errors::Result<Rows> Query(Sql sql, Args args = {});
  [[nodiscard]] errors::Result<Rows> Query(Deadline deadline, Sql sql, Args args = {});
  [[nodiscard]] errors::Result<SingleRow> QueryRow(Sql sql, Args args = {});
  [[nodiscard]] errors::Result<SingleRow> QueryRow(Deadline deadline, Sql sql, Args args = {});
  // Finishes the transaction whether or not the commit succeeds; the connection goes back to the pool.
  [[nodiscard]] errors::Result<> Commit();
  // Finishes the transaction; the outcome of the rollback is ignored.
  void Rollback() noexcept;

 private:
  friend class Pool;
  friend struct TransactionAccess;
  explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
  errors::Result<Rows> query(std::optional<Deadline> deadline, Sql sql, Args args);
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
//
// Statements with parameters use the unnamed statement, parsed, bound and run in one exchange: no named
// prepared statement is made, so the pool works behind a transaction pooler.
//
// A call given a Deadline fails with DeadlineExceeded() once it passes: while it waits for a connection, while
// its statement is sent (a statement sent in part closes its connection), or while it runs. A running statement is then
// cancelled on the server, and the call waits up to 2 s more for the server to end it; the connection is reused only
// when the server reported the cancel, and is closed otherwise (the statement did not end in time, or it ended on its
// own just before the cancel, which might then still arrive). Opening a new connection is bounded by the deadline too,
// and by libpq's connect_timeout when that is shorter (for the whole of the connecting, not each address in turn); the
// cancel request's own connection is not, as libpq gives it no limit. Calls without a Deadline wait as long as
// it takes, and, outside a handler's loop, connect as libpq does.
//
// With PoolLimits::MaxPipelined above 1, a Query or QueryRow with a Deadline, made in a handler's call on its
// worker's loop, is sent in libpq's pipeline mode on a connection that the worker's calls already have statements
// in flight on, up to MaxPipelined of them, before another connection is taken (one idle, or a new one, or one
// waited for as above). Each runs in its own implicit transaction, as it would alone, and its call gets exactly its
// own result. Only a statement that can neither leave a transaction open for those sent after it nor wait for COPY
// data is sent this way, by its first word: SELECT, INSERT, UPDATE, DELETE, MERGE, WITH, VALUES or TABLE; every
// other one goes the usual way. The trade: a statement may wait for those sent before it on its connection. So that
// none of them waits for ever, the server itself ends each one once its call's time limit has passed, counted from
// when the statement starts there (statement_timeout for that statement alone, unless the session has a shorter
// one): a cancel request would reach whatever statement the connection runs by then, which in a pipeline may be the
// next call's. The call fails with DeadlineExceeded() when the server ends the statement for its limit, and, when no
// result has come 2 s after its deadline (the statements before it still running), leaves the statement behind; a
// connection left with results that nobody reads is closed once the calls on it are done, never reused. A
// connection that breaks fails every statement in flight on it, which the server may have run.
//
// Callers waiting for a connection are served in the order they came. In an HTTP handler's call that can wait
// on its worker's loop (see httpserver::WaitsOnLoop), every wait of a call (for a connection, to connect, to
// send a statement, for its results) parks the call there, and the worker goes on with its other connections
// on the same thread; only the cancel request blocks, in a BlockingScope. Elsewhere a call waits on its thread,
// in a BlockingScope. A call whose wait cannot be done (the HTTP server stopping under it) fails, and closes
// its connection when a statement of it is under way.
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
  [[nodiscard]] errors::Result<std::int64_t> QueryInt64(const std::string& sql, Args args);
  // Runs one statement with positional parameters bound to args, outside any transaction, and returns all
  // its rows; the connection goes back to the pool before this returns. The server's errors keep their
  // SQLSTATE (see SqlState).
  [[nodiscard]] errors::Result<Rows> Query(Sql sql, Args args = {});
  [[nodiscard]] errors::Result<Rows> Query(Deadline deadline, Sql sql, Args args = {});
  // Query's first row; NoRows() when there is none.
  [[nodiscard]] errors::Result<SingleRow> QueryRow(Sql sql, Args args = {});
  [[nodiscard]] errors::Result<SingleRow> QueryRow(Deadline deadline, Sql sql, Args args = {});
  // Begins a transaction with default options on a connection of its own.
  [[nodiscard]] errors::Result<Transaction> Begin();
  // Runs work(Transaction&) -> errors::Result<> in a transaction of its own and commits it when work
  // succeeds; when work fails, rolls back and returns work's error. Either way the connection goes back.
  template <typename Work>
  [[nodiscard]] errors::Result<> InTransaction(Work&& work) {
    auto tx = Begin();
    if (!tx) return std::unexpected(std::move(tx).error());
    if (errors::Result<> done = std::forward<Work>(work)(*tx); !done) return done;  // rolled back by ~Transaction
    return tx->Commit();
  }

  [[nodiscard]] PoolStats Stats() const;

 private:
  friend struct TransactionAccess;
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  [[nodiscard]] errors::Result<Lease> acquire(std::optional<Deadline> deadline = std::nullopt);
  errors::Result<Rows> query(std::optional<Deadline> deadline, Sql sql, Args args);
  std::shared_ptr<PoolState> state_;
};

// Creates the pool from databaseURL with at most 20 open and at most 5 idle connections, each closed once it is
// 30 minutes old, and pings the database once. On failure nothing is left open: "opening database: %w" or
// "pinging database: %w".
[[nodiscard]] errors::Result<std::unique_ptr<Pool>> Open(std::string_view databaseURL);
// Open with other limits.
[[nodiscard]] errors::Result<std::unique_ptr<Pool>> Open(std::string_view databaseURL, PoolLimits limits);

}  // namespace quarn::database
