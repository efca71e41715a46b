#include "internal/database/pool.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/database/detail.h"
#include "internal/database/pq.h"
#include "internal/httpserver/blocking.h"
#include "internal/logging/log.h"

namespace quarn::database {

using Clock = std::chrono::steady_clock;

// Everything a pool shares with the connections it has lent out, so that a lease returned after the Pool
// object has gone still finds somewhere to go.
class PoolState {
 public:
  PoolState(std::string conninfo, PoolLimits limits) : conninfo_(std::move(conninfo)), limits_(limits) {}

  errors::Result<Lease> acquire(const std::shared_ptr<PoolState>& self);
  void release(std::unique_ptr<Conn> conn) noexcept;
  void close() noexcept;
  void startReaper() {
    reaper_ = std::thread([this] { reap(); });
  }
  PoolStats stats() const;

 private:
  bool expired(const Conn& conn, Clock::time_point now) const {
    return limits_.MaxLifetime > std::chrono::nanoseconds::zero() && now - conn.createdAt >= limits_.MaxLifetime;
  }
  // Closes idle connections as they reach their lifetime, so that a pool left unused does not hold them open
  // for ever.
  void reap();

  const std::string conninfo_;
  const PoolLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable available_;  // an idle connection, or room for a new one, or the pool closed
  std::condition_variable reaperWake_;
  std::vector<std::unique_ptr<Conn>> idle_;  // the most recently returned last, and reused first
  int open_ = 0;
  std::int64_t waits_ = 0;
  bool closed_ = false;
  Clock::time_point nextReap_ = Clock::time_point::max();
  std::thread reaper_;
};

namespace {

// libpq's messages run over several lines: a hint indented on a line of its own, and one message per address
// it tried. Every error becomes part of one log line, so a hint joins its message with a blank and separate
// messages are joined with "; ".
std::string oneLine(const char* message) {
  std::string_view text = message == nullptr ? std::string_view() : std::string_view(message);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      line.push_back(text[i]);
      continue;
    }
    std::size_t next = i + 1;
    while (next < text.size() && (text[next] == '\t' || text[next] == ' ')) ++next;
    line.append(next > i + 1 ? " " : "; ");
    i = next - 1;
  }
  return line;
}

// libpq prints the server's notices (such as "relation already exists, skipping") to standard error by
// default; the service's standard error carries only its own log lines.
void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

// Whether an idle connection can take a statement, found out without waiting. A server that ends a session
// (at a restart, or when an administrator terminates it) sends its reason and closes the socket, but libpq
// learns of that only when it reads; writing would usually succeed even to a peer that has gone, and the
// statement would be lost with it. libpq stops reading once it has some bytes, so the end of the stream that
// follows the server's last words shows only on a further read: this reads while the socket has something.
bool stillUsable(PGconn* conn) {
  constexpr int kMaxReads = 8;  // an idle session receives a few messages at most (notices, parameter changes)
  if (PQstatus(conn) != CONNECTION_OK) return false;
  for (int reads = 0; reads < kMaxReads; ++reads) {
    pollfd ready{PQsocket(conn), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    if (PQconsumeInput(conn) == 0) return false;
    // Parses what arrived: a message that the server sent on its own goes to the notice processor.
    (void)PQisBusy(conn);
    while (PGnotify* n = PQnotifies(conn)) PQfreemem(n);
    if (PQstatus(conn) != CONNECTION_OK) return false;
  }
  return PQtransactionStatus(conn) == PQTRANS_IDLE;
}

errors::Error transactionDone() { return errors::Error("the transaction has already been committed or rolled back"); }

bool succeeded(const PGresult* res) {
  switch (PQresultStatus(res)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

// libpq sends a text only up to its first NUL byte, so such a text would run cut short, and a migration
// would be recorded as applied with only its first part done. The server can receive no NUL in any text.
errors::Result<> refuseNul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(errors::Error("the statement text holds a NUL byte"));
}

// PGREQUIREAUTH makes libpq refuse a server that does not authenticate the way it names. A libpq older than
// version 16 does not know the variable and would connect anyway, so a setting meant as a guarantee would
// silently be none; such a connection is refused instead.
std::optional<errors::Error> unenforceableRequireAuth() {
  constexpr int kFirstWithRequireAuth = 160000;
  const char* requireAuth = std::getenv("PGREQUIREAUTH");
  if (requireAuth == nullptr || *requireAuth == '\0' || PQlibVersion() >= kFirstWithRequireAuth) return std::nullopt;
  return errors::Error(fmt::format("PGREQUIREAUTH is set, but libpq {}.{} cannot enforce it (that needs libpq 16)",
                                   PQlibVersion() / 10000, PQlibVersion() % 100));
}

// A simple-protocol query, so that one text may hold several statements or none.
errors::Result<> exec(PGconn* conn, const std::string& sql) {
  if (auto refused = refuseNul(sql); !refused) return refused;
  const PgResult res = [&] {
    // Every statement waits for the server: the HTTP worker that called it goes on under another thread.
    const httpserver::BlockingScope blocking;
    return PgResult(PQexec(conn, sql.c_str()));
  }();
  if (!succeeded(res.get())) return std::unexpected(resultError(res.get(), conn));
  return {};
}

// Parameters go to the server separately from the statement text, never pasted into it. libpq reads text
// parameters up to their terminating NUL, hence the copies.
errors::Result<PgResult> execParams(PGconn* conn, const std::string& sql,
                                    std::initializer_list<std::string_view> args) {
  if (auto refused = refuseNul(sql); !refused) return std::unexpected(std::move(refused).error());
  for (const std::string_view arg : args) {
    if (auto refused = refuseNul(arg); !refused) return std::unexpected(std::move(refused).error());
  }
  std::vector<std::string> owned(args.begin(), args.end());
  std::vector<const char*> values;
  values.reserve(owned.size());
  for (const std::string& v : owned) values.push_back(v.c_str());
  PgResult res = [&] {
    const httpserver::BlockingScope blocking;
    return PgResult(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), /*paramTypes=*/nullptr,
                                 values.data(), /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                                 /*resultFormat=*/0));
  }();
  if (!succeeded(res.get())) return std::unexpected(resultError(res.get(), conn));
  return res;
}

}  // namespace

const errors::Error& PoolClosed() {
  static const errors::Error err("the database pool is closed");
  return err;
}

const errors::Error& CommitRolledBack() {
  static const errors::Error err("the commit resulted in a rollback");
  return err;
}

errors::Error connError(const PGconn* conn) { return errors::Error(oneLine(PQerrorMessage(conn))); }

errors::Error resultError(const PGresult* res, const PGconn* conn) {
  if (res == nullptr) return connError(conn);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (code != nullptr && severity != nullptr && message != nullptr) {
    return errors::Error(fmt::format("{}: {} (SQLSTATE {})", severity, oneLine(message), code), code);
  }
  std::string text = oneLine(PQresultErrorMessage(res));
  if (text.empty()) text = fmt::format("unexpected result status {}", PQresStatus(PQresultStatus(res)));
  return errors::Error(std::move(text));
}

errors::Result<Lease> PoolState::acquire(const std::shared_ptr<PoolState>& self) {
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return std::unexpected(PoolClosed());
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      // Checked and, when unusable, closed outside the lock; it still counts as open meanwhile.
      lock.unlock();
      if (!expired(*conn, Clock::now()) && stillUsable(conn->pg.get())) return Lease(conn.release(), LeaseReturn{self});
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < limits_.MaxOpen) break;
    if (!waited) {
      ++waits_;
      waited = true;
    }
    // A wait for a connection, like a statement, lets the HTTP worker that called go on without this thread.
    const httpserver::BlockingScope blocking;
    available_.wait(lock);
  }
  // The slot is taken before connecting, so that connections being made count against the limit too; the
  // connecting itself happens outside the lock.
  ++open_;
  lock.unlock();

  const Clock::time_point createdAt = Clock::now();
  PgConn pg;
  std::optional<errors::Error> refused = unenforceableRequireAuth();
  if (!refused) {
    {
      const httpserver::BlockingScope blocking;
      pg.reset(PQconnectdb(conninfo_.c_str()));
    }
    // libpq cites the parts of the connection string that it cannot parse, the password among them.
    if (PQstatus(pg.get()) != CONNECTION_OK) {
      refused = errors::Error(redactPassword(oneLine(PQerrorMessage(pg.get())), conninfo_));
    }
  }
  if (refused) {
    errors::Error err = std::move(*refused);
    pg.reset();
    {
      const std::lock_guard relock(mu_);
      --open_;
    }
    available_.notify_one();
    return std::unexpected(std::move(err));
  }
  PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);
  return Lease(new Conn{std::move(pg), createdAt}, LeaseReturn{self});
}

void PoolState::release(std::unique_ptr<Conn> conn) noexcept {
  // A connection that is not idle on the server would hand its next user a transaction it did not begin.
  const bool reusable =
      PQstatus(conn->pg.get()) == CONNECTION_OK && PQtransactionStatus(conn->pg.get()) == PQTRANS_IDLE;
  bool wakeReaper = false;
  {
    const std::lock_guard lock(mu_);
    if (reusable && !closed_ && static_cast<int>(idle_.size()) < limits_.MaxIdle && !expired(*conn, Clock::now())) {
      wakeReaper =
          limits_.MaxLifetime > std::chrono::nanoseconds::zero() && conn->createdAt + limits_.MaxLifetime < nextReap_;
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  available_.notify_one();
  if (wakeReaper) reaperWake_.notify_one();
  // A connection not kept is closed here, outside the lock.
}

void PoolState::reap() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    const Clock::time_point now = Clock::now();
    std::vector<std::unique_ptr<Conn>> expiredConns;
    Clock::time_point next = Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(**it, now)) {
        expiredConns.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        next = std::min(next, (*it)->createdAt + std::chrono::duration_cast<Clock::duration>(limits_.MaxLifetime));
        ++it;
      }
    }
    if (!expiredConns.empty()) {
      lock.unlock();
      expiredConns.clear();
      available_.notify_all();
      lock.lock();
      continue;
    }
    nextReap_ = next;
    if (next == Clock::time_point::max()) {
      reaperWake_.wait(lock);
    } else {
      reaperWake_.wait_until(lock, next);
    }
  }
}

void PoolState::close() noexcept {
  std::vector<std::unique_ptr<Conn>> idle;
  std::thread reaper;
  {
    const std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    reaper = std::move(reaper_);
  }
  available_.notify_all();
  reaperWake_.notify_all();
  if (reaper.joinable()) reaper.join();
}

PoolStats PoolState::stats() const {
  const std::lock_guard lock(mu_);
  const int idle = static_cast<int>(idle_.size());
  return PoolStats{.Open = open_, .Idle = idle, .InUse = open_ - idle, .Waits = waits_};
}

void LeaseReturn::operator()(Conn* conn) const noexcept { pool->release(std::unique_ptr<Conn>(conn)); }

Transaction::~Transaction() { Rollback(); }

errors::Result<> Transaction::Exec(const std::string& sql) {
  if (!lease_) return std::unexpected(transactionDone());
  return exec(lease_->pg.get(), sql);
}

errors::Result<> Transaction::Exec(const std::string& sql, std::initializer_list<std::string_view> args) {
  if (!lease_) return std::unexpected(transactionDone());
  auto res = execParams(lease_->pg.get(), sql, args);
  if (!res) return std::unexpected(std::move(res).error());
  return {};
}

errors::Result<> Transaction::Commit() {
  if (!lease_) return std::unexpected(transactionDone());
  const Lease lease = std::move(lease_);
  const PgResult res = [&] {
    const httpserver::BlockingScope blocking;
    return PgResult(PQexec(lease->pg.get(), "COMMIT"));
  }();
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return std::unexpected(resultError(res.get(), lease->pg.get()));
  if (std::string_view(PQcmdStatus(res.get())) == "ROLLBACK") return std::unexpected(CommitRolledBack());
  return {};
}

void Transaction::Rollback() noexcept {
  if (!lease_) return;
  const Lease lease = std::move(lease_);
  // Should the rollback fail, the connection is no longer idle on the server (or no longer open), and the
  // pool closes it on its return instead of reusing it.
  const PgResult res = [&] {
    const httpserver::BlockingScope blocking;
    return PgResult(PQexec(lease->pg.get(), "ROLLBACK"));
  }();
}

errors::Result<std::pair<Transaction, PgResult>> TransactionAccess::Begin(Pool& db, const std::string& beginSQL) {
  auto lease = db.acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  PGconn* conn = (*lease)->pg.get();
  PgResult res = [&] {
    const httpserver::BlockingScope blocking;
    return PgResult(PQexec(conn, beginSQL.c_str()));
  }();
  if (!succeeded(res.get())) return std::unexpected(resultError(res.get(), conn));
  return std::pair<Transaction, PgResult>(Transaction(std::move(*lease)), std::move(res));
}

PGconn* TransactionAccess::Connection(Transaction& tx) noexcept { return tx.lease_ ? tx.lease_->pg.get() : nullptr; }

void TransactionAccess::Abandon(Transaction& tx) noexcept {
  if (!tx.lease_) return;
  const Lease lease = std::move(tx.lease_);
  // A closed connection is one the pool cannot reuse: it only counts it out on its return.
  lease->pg.reset();
}

errors::Result<std::unique_ptr<Pool>> Pool::Create(std::string databaseURL, PoolLimits limits) {
  auto state = std::make_shared<PoolState>(std::move(databaseURL), limits);
  try {
    state->startReaper();
  } catch (const std::system_error& e) {
    return std::unexpected(errors::Error(fmt::format("starting the connection expiry thread: {}", e.what())));
  }
  return std::unique_ptr<Pool>(new Pool(std::move(state)));
}

Pool::~Pool() { (void)Close(); }

errors::Result<> Pool::Close() {
  state_->close();
  return {};
}

errors::Result<Lease> Pool::acquire() { return state_->acquire(state_); }

errors::Result<> Pool::Ping() {
  auto lease = acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  return exec((*lease)->pg.get(), "");
}

errors::Result<> Pool::Exec(const std::string& sql) {
  auto lease = acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  return exec((*lease)->pg.get(), sql);
}

errors::Result<std::int64_t> Pool::QueryInt64(const std::string& sql, std::initializer_list<std::string_view> args) {
  auto lease = acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  auto res = execParams((*lease)->pg.get(), sql, args);
  if (!res) return std::unexpected(std::move(res).error());
  const PGresult* r = res->get();
  if (PQntuples(r) != 1 || PQnfields(r) != 1) {
    return std::unexpected(
        errors::Error(fmt::format("expected one row of one column, got {} row(s) of {}", PQntuples(r), PQnfields(r))));
  }
  if (PQgetisnull(r, 0, 0) != 0) return std::unexpected(errors::Error("expected an integer, got NULL"));
  const std::string_view text(PQgetvalue(r, 0, 0), static_cast<std::size_t>(PQgetlength(r, 0, 0)));
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(errors::Error(fmt::format("cannot read \"{}\" as a 64-bit integer", text)));
  }
  return value;
}

errors::Result<Transaction> Pool::Begin() {
  auto lease = acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  if (auto begun = exec((*lease)->pg.get(), "BEGIN"); !begun) return std::unexpected(std::move(begun).error());
  return Transaction(std::move(*lease));
}

PoolStats Pool::Stats() const { return state_->stats(); }

errors::Result<std::unique_ptr<Pool>> Open(std::string_view databaseURL) {
  auto pool = Pool::Create(std::string(databaseURL), PoolLimits{});
  if (!pool) return errors::Wrap("opening database", std::move(pool).error());
  if (auto pinged = (*pool)->Ping(); !pinged) {
    (void)(*pool)->Close();
    return errors::Wrap("pinging database", std::move(pinged).error());
  }
  logging::Info("Database connection opened successfully");
  return std::move(*pool);
}

}  // namespace quarn::database
