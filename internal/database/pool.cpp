#include "internal/database/pool.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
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

  errors::Result<Lease> acquire(const std::shared_ptr<PoolState>& self, std::optional<Deadline> deadline);
  void release(std::unique_ptr<Conn> conn) noexcept;
  void close() noexcept;
  void startReaper() {
    reaper_ = std::thread([this] { reap(); });
  }
  PoolStats stats() const;
  // A statement of Pool::Query in a pipeline that the calling worker's calls share (see Pool); nullopt when it
  // is not for one, and goes the usual way.
  std::optional<errors::Result<PgResult>> pipelined(const std::shared_ptr<PoolState>& self, Sql sql, const Args& args,
                                                    Deadline deadline);

 private:
  struct Pipe;
  // The pipe of the calling worker that a statement joins, with room, or else a new one on a connection taken
  // as acquire takes one.
  errors::Result<Pipe*> enterPipe(const std::shared_ptr<PoolState>& self, const void* loop, Deadline deadline);
  // Once the call is done with p: the last one out gives its connection back, or closes it when it cannot be
  // reused.
  void leavePipe(Pipe* p) noexcept;

  // A caller waiting for a connection, on its own stack, queued in the order the callers came.
  struct Waiter {
    httpserver::Wakeup wakeup;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool queued = false;
  };
  // Idle connections and room for new ones: what callers can take.
  [[nodiscard]] int available() const { return static_cast<int>(idle_.size()) + std::max(limits_.MaxOpen - open_, 0); }
  void enqueue(Waiter& w, bool first) noexcept;
  void dequeue(Waiter& w) noexcept;
  // With mu_ held, after what callers can take has grown: wakes the first waiters, one for each connection or
  // room not yet promised to a woken one. A waiter that has given up (its deadline, or the server stopping)
  // refuses the wake-up, which goes to the next.
  void handOver() noexcept;
  bool expired(const Conn& conn, Clock::time_point now) const {
    return limits_.MaxLifetime > std::chrono::nanoseconds::zero() && now - conn.createdAt >= limits_.MaxLifetime;
  }
  // Closes idle connections as they reach their lifetime, so that a pool left unused does not hold them open
  // for ever.
  void reap();

  const std::string conninfo_;
  const PoolLimits limits_;

  mutable std::mutex mu_;
  // Callers waiting for a connection, the longest-waiting first. A release wakes the first, and what it woke
  // it for stays promised to it (promised_) until it runs, so that a caller arriving meanwhile cannot take it.
  Waiter* firstWaiter_ = nullptr;
  Waiter* lastWaiter_ = nullptr;
  int promised_ = 0;  // waiters woken that have not yet taken what they were woken for
  std::condition_variable reaperWake_;
  std::vector<std::unique_ptr<Conn>> idle_;  // the most recently returned last, and reused first
  int open_ = 0;
  std::int64_t waits_ = 0;
  bool closed_ = false;
  Clock::time_point nextReap_ = Clock::time_point::max();
  std::thread reaper_;
  std::vector<Pipe*> pipes_;  // the connections in pipeline mode, which their Pipe holds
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

// A parameter is cut short at its NUL like a statement's text, and named, since the text is not to blame.
errors::Result<> refuseNulArgs(const Args& params) {
  const std::span<const Arg> args = params.Values();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].Text().find('\0') != std::string_view::npos) {
      return std::unexpected(errors::Error(fmt::format("parameter ${} holds a NUL byte", i + 1)));
    }
  }
  return {};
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

enum class Connecting { kDone, kDeadline, kTimeout, kWaitFailed };

// Why a wait for the database could not be done (the errno that WaitReady gave): ECANCELED when the HTTP server stopped
// while a handler's call waited on its loop.
errors::Error waitFailed(int err) {
  if (err == ECANCELED) return errors::Error("waiting for the database", errors::Error("the server is stopping"));
  return errors::Error(fmt::format("waiting for the database: {}", std::strerror(err)));
}

// The connect_timeout that conn was made with (from its text, its service file or PGCONNECT_TIMEOUT), as libpq
// reads it: at least 2 seconds; nullopt when none was given.
std::optional<std::chrono::seconds> connectTimeout(PGconn* conn) {
  std::optional<std::chrono::seconds> timeout;
  PQconninfoOption* options = PQconninfo(conn);
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    const std::string_view text(o->val);
    int seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size() && seconds > 0) {
      timeout = std::chrono::seconds(std::max(seconds, 2));
    }
  }
  PQconninfoFree(options);
  return timeout;
}

// PQconnectdb until deadline, when there is one, with every wait done by WaitReady: on the handler's loop
// where it can. libpq applies connect_timeout only in its own blocking connect; here it bounds the whole of
// the connecting, beside the deadline. kWaitFailed sets waitError to the errno that WaitReady gave.
std::pair<PgConn, Connecting> connectUntil(const std::string& conninfo, std::optional<Deadline> deadline,
                                           int& waitError) {
  PgConn pg(PQconnectStart(conninfo.c_str()));
  if (pg == nullptr || PQstatus(pg.get()) == CONNECTION_BAD) return {std::move(pg), Connecting::kDone};
  std::optional<Deadline> until = deadline;
  Connecting late = Connecting::kDeadline;
  if (const auto timeout = connectTimeout(pg.get()); timeout && (!deadline || Clock::now() + *timeout < *deadline)) {
    until = Clock::now() + *timeout;
    late = Connecting::kTimeout;
  }
  // libpq's first step after PQconnectStart is as after a PGRES_POLLING_WRITING.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
    const int ready = httpserver::WaitReady(
        PQsocket(pg.get()), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), until);
    if (ready == 0) return {PgConn(), late};
    if (ready < 0) {
      waitError = -ready;
      return {PgConn(), Connecting::kWaitFailed};
    }
    status = PQconnectPoll(pg.get());
  }
  return {std::move(pg), Connecting::kDone};
}

// How long a cancelled statement may take to end before its connection is closed instead.
constexpr auto kCancelGrace = std::chrono::seconds(2);
// The server's SQLSTATE for a statement ended by a cancel request.
constexpr std::string_view kQueryCanceled = "57014";

struct CancelFree {
  void operator()(PGcancel* c) const noexcept { PQfreeCancel(c); }
};

enum class Sending { kSent, kDeadline, kFailed, kWaitFailed };

// Sends what libpq holds of a statement, queued in non-blocking mode, until deadline (when there is one). As
// libpq asks, the server's messages are read meanwhile, so that a server that writes while it is being written
// to does not stall the two of them. kWaitFailed sets waitError to the errno that WaitReady gave.
Sending flushUntil(PGconn* conn, std::optional<Deadline> deadline, int& waitError) {
  for (;;) {
    const int pending = PQflush(conn);
    if (pending == 0) return Sending::kSent;
    if (pending < 0) return Sending::kFailed;
    const int ready = httpserver::WaitReady(PQsocket(conn), POLLIN | POLLOUT, deadline);
    if (ready == 0) return Sending::kDeadline;
    if (ready < 0) {
      waitError = -ready;
      return Sending::kWaitFailed;
    }
    if ((ready & POLLIN) != 0 && PQconsumeInput(conn) == 0) return Sending::kFailed;
  }
}

enum class Waiting { kReady, kDeadline, kWaitFailed };

// Waits until libpq can hand over the next result without blocking, or until deadline (when there is one). A
// read error is left for PQgetResult to report. kWaitFailed sets waitError to the errno that WaitReady gave.
Waiting waitForResult(PGconn* conn, const httpserver::WaitedDescriptor& socket, std::optional<Deadline> deadline,
                      int& waitError) {
  while (PQisBusy(conn) != 0) {
    const int ready = httpserver::WaitReadable(socket, deadline);
    if (ready == 0) return Waiting::kDeadline;
    if (ready < 0) {
      waitError = -ready;
      return Waiting::kWaitFailed;
    }
    if (PQconsumeInput(conn) == 0) return Waiting::kReady;
  }
  return Waiting::kReady;
}

// The results of what was sent, read so far: the last one, whether the server has sent them all, and the
// errno of a wait that could not be done (the results then stay unread).
struct Collected {
  PgResult last;
  bool complete = false;
  int waitError = 0;
};

// Reads the results of what was sent and keeps the last, as PQexec does: after an error the server runs
// nothing more of the text, so an error is the last. Goes on from earlier, a reading that the deadline cut
// short: a statement's result may arrive well before the server has finished the statement (a deferred
// trigger still runs at its commit), and that result stays the statement's outcome when nothing follows it.
// Waits before each result through WaitReady when there is a deadline or when waits is set (a handler's call
// on its loop, which must never block its thread in libpq); otherwise libpq blocks in PQgetResult.
Collected collect(const Conn& c, std::optional<Deadline> deadline, bool waits, Collected earlier = {}) {
  PGconn* conn = c.pg.get();
  Collected got = std::move(earlier);
  for (;;) {
    if (deadline || waits) {
      const Waiting waiting = waitForResult(conn, c.socket, deadline, got.waitError);
      if (waiting == Waiting::kDeadline) return got;
      if (waiting == Waiting::kWaitFailed) return got;
    }
    PgResult next(PQgetResult(conn));
    if (next == nullptr) break;
    got.last = std::move(next);
    const ExecStatusType status = PQresultStatus(got.last.get());
    // A COPY waits for data that nobody sends, and a broken connection yields no end of results.
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
        PQstatus(conn) == CONNECTION_BAD) {
      break;
    }
  }
  got.complete = true;
  return got;
}

// The parameters' texts, each ending in the NUL that libpq reads them up to, and the pointers to them. Kept
// per thread and reused, so that a call allocates nothing once they have grown to the sizes in use.
struct ParamBuffers {
  std::string texts;
  std::vector<std::size_t> offsets;
  std::vector<const char*> values;
};

// Hands the statement to libpq: sent at once in blocking mode, queued for flushUntil in non-blocking mode,
// which is set just before, so that a call refused before it leaves the connection as it was. The parameter
// buffers are per thread, and a handler's call parked on its loop lets other calls run on this thread (and may
// go on on another one): they are filled and consumed, libpq copying the values, before this returns and
// before any wait, so no call ever finds another's in them. Never inlined, so that the compiler cannot keep the
// buffers' per-thread address for use after a wait in its caller.
[[gnu::noinline]] errors::Result<> send(PGconn* pg, Sql sql, const Args* params, bool nonblocking) {
  const auto queueOnly = [pg, nonblocking] { return !nonblocking || PQsetnonblocking(pg, 1) == 0; };
  int sent = 0;
  if (params == nullptr) {
    sent = queueOnly() ? PQsendQuery(pg, sql.CStr()) : 0;
  } else {
    thread_local ParamBuffers buffers;
    const std::span<const Arg> args = params->Values();
    buffers.texts.clear();
    buffers.offsets.clear();
    buffers.values.clear();
    if (auto refused = refuseNulArgs(*params); !refused) return refused;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Arg& arg = args[i];
      buffers.offsets.push_back(buffers.texts.size());
      buffers.texts.append(arg.Text());
      buffers.texts.push_back('\0');
    }
    // Pointers only once the texts have stopped growing, which may move them.
    for (std::size_t i = 0; i < args.size(); ++i) {
      buffers.values.push_back(args[i].IsNull() ? nullptr : buffers.texts.data() + buffers.offsets[i]);
    }
    sent = !queueOnly() ? 0
                        : PQsendQueryParams(pg, sql.CStr(), static_cast<int>(args.size()), /*paramTypes=*/nullptr,
                                            buffers.values.data(), /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                                            /*resultFormat=*/0);
    // One very large parameter would otherwise stay with the thread for good.
    constexpr std::size_t kKeptBytes = 1 << 20;
    if (buffers.texts.capacity() > kKeptBytes) buffers.texts = std::string();
  }
  if (sent == 0) {
    errors::Error err = connError(pg);
    if (nonblocking) (void)PQsetnonblocking(pg, 0);
    return std::unexpected(std::move(err));
  }
  return {};
}

// The one way a statement of the pool reaches the server: sql as a simple-protocol query when params is
// nullptr (one text, several statements or none), otherwise one statement with params bound through the
// unnamed statement. Parameters go to the server separately from the statement text, never pasted into it.
// With a deadline, a statement still running when it passes is cancelled on the server; see Pool.
//
// In a handler's call that waits on its worker's loop, every wait (sending, each result) parks the call there
// and no thread is blocked or woken; elsewhere the statement waits on the thread, announced by a
// BlockingScope. Either way the connection is left in blocking mode afterwards.
errors::Result<PgResult> execute(Conn& conn, Sql sql, const Args* params, std::optional<Deadline> deadline) {
  if (auto refused = refuseNul(sql.Text()); !refused) return std::unexpected(std::move(refused).error());
  if (deadline && Clock::now() >= *deadline) return std::unexpected(DeadlineExceeded());
  const bool onLoop = httpserver::WaitsOnLoop();
  // A statement waiting on the thread lets the HTTP worker that called it go on under another thread.
  std::optional<httpserver::BlockingScope> blocking;
  if (!onLoop) blocking.emplace();
  PGconn* pg = conn.pg.get();
  // With a deadline, or on the loop, the statement is queued without blocking and sent through WaitReady: a
  // peer that does not read it (a stalled network, a pooler with no server for it) would otherwise hold the
  // call for good, or the loop's thread.
  const bool nonblocking = deadline || onLoop;
  if (auto sent = send(pg, sql, params, nonblocking); !sent) return std::unexpected(std::move(sent).error());
  if (nonblocking) {
    int waitError = 0;
    const Sending sending = flushUntil(pg, deadline, waitError);
    if (sending != Sending::kSent) {
      errors::Error err = sending == Sending::kDeadline     ? errors::Error("sending the statement", DeadlineExceeded())
                          : sending == Sending::kWaitFailed ? waitFailed(waitError)
                                                            : connError(pg);
      // Part of the statement may have gone out, and the rest of it can follow no other.
      conn.pg.reset();
      return std::unexpected(std::move(err));
    }
    // Everything is out: the results are read as in blocking mode, waiting only where collect says.
    (void)PQsetnonblocking(pg, 0);
  }

  Collected res = collect(conn, deadline, onLoop);
  if (res.waitError != 0) {
    // The statement is on its way or running, and its results cannot follow another's.
    conn.pg.reset();
    return std::unexpected(waitFailed(res.waitError));
  }
  if (!res.complete) {
    // The cancel request goes on a connection of its own; libpq returns once the server has taken it in.
    char why[256] = {};
    const std::unique_ptr<PGcancel, CancelFree> cancel(PQgetCancel(pg));
    bool cancelled = false;
    {
      // PQcancel connects and waits on the thread, with no way to hand its waits to the loop.
      const httpserver::BlockingScope cancelling;
      cancelled = cancel != nullptr && PQcancel(cancel.get(), why, sizeof why) != 0;
    }
    res = collect(conn, Clock::now() + kCancelGrace, onLoop, std::move(res));
    if (res.waitError != 0) {
      conn.pg.reset();
      return std::unexpected(waitFailed(res.waitError));
    }
    if (!res.complete) {
      // Still running: the connection cannot be handed out mid-statement, so it goes.
      conn.pg.reset();
      return std::unexpected(
          errors::Error(cancelled ? "the statement did not end in time after its cancel; its connection is closed"
                                  : fmt::format("cancelling the statement: {}; its connection is closed", oneLine(why)),
                        DeadlineExceeded()));
    }
    const char* code = res.last == nullptr ? nullptr : PQresultErrorField(res.last.get(), PG_DIAG_SQLSTATE);
    if (code != nullptr && code == kQueryCanceled) {
      return std::unexpected(errors::Error("the statement was cancelled on the server", DeadlineExceeded()));
    }
    // The statement ended on its own before the cancel reached it, which may then still arrive and cancel the
    // connection's next statement: the outcome stands, and the connection is not used again.
    if (res.last != nullptr && succeeded(res.last.get())) {
      PgResult done = std::move(res.last);
      conn.pg.reset();
      return done;
    }
    errors::Error err = resultError(res.last.get(), pg);
    conn.pg.reset();
    return std::unexpected(std::move(err));
  }
  if (!succeeded(res.last.get())) return std::unexpected(resultError(res.last.get(), pg));
  return std::move(res.last);
}

errors::Result<> exec(Conn& conn, Sql sql) {
  auto res = execute(conn, sql, /*params=*/nullptr, std::nullopt);
  if (!res) return std::unexpected(std::move(res).error());
  return {};
}

errors::Result<Rows> rowsOf(errors::Result<PgResult> res) {
  if (!res) return std::unexpected(std::move(res).error());
  return Rows(OwnedResult(res->release()));
}

errors::Result<SingleRow> firstRow(errors::Result<Rows> rows) {
  if (!rows) return std::unexpected(std::move(rows).error());
  if (rows->Empty()) return std::unexpected(NoRows());
  return SingleRow(std::move(*rows));
}

// What goes before a pipelined statement, in its implicit transaction: its call's time limit, in milliseconds
// ($1), as the statement's statement_timeout; or the session's own when that is shorter (from the server's, the
// database's or the role's configuration, or a SET on the session before a pipeline took it). The first form
// also reads the session's own, which the connection keeps (Conn::sessionTimeoutMs) so that the statements
// after it can use the second, which costs the server less. OFFSET 0 keeps the server from folding the reading
// into the outer row, where the second column would be worked out after set_config and give the limit just set.
constexpr const char* kPipelinedLimitReadingTheSessions =
    "SELECT set_config('statement_timeout', (CASE WHEN s > 0 AND s < $1 THEN s ELSE $1 END)::text, true), s "
    "FROM (SELECT (extract(epoch FROM current_setting('statement_timeout')::interval) * 1000)::bigint AS s "
    "OFFSET 0) AS t";
constexpr const char* kPipelinedLimit = "SELECT set_config('statement_timeout', $1, true)";

// A call's place in a pipeline, on its stack: one for each statement sent, in the order they were sent, until its
// results are in.
struct PipeSlot {
  httpserver::Wakeup wakeup;  // given when its results are in, when it is to read them, or when the pipeline breaks
  PipeSlot* prev = nullptr;
  PipeSlot* next = nullptr;
  // Statements sent just before this one whose callers have left: their results come first, and are dropped.
  int unownedBefore = 0;
  bool done = false;  // its results are in, and it is out of the line
  // Its own result: the first failure (its limit's, or its statement's), or else the statement's.
  PgResult outcome;
};

enum class Reading { kRead, kNotYet, kLimit, kWaitFailed, kBroken };

}  // namespace

// A BEGIN would take the statements sent after it into its transaction, a COPY would wait for data, and others
// (VACUUM, CREATE DATABASE) refuse to run in a pipeline.
bool pipelinable(std::string_view sql) noexcept {
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() && (sql[i] == ' ' || (sql[i] >= '\t' && sql[i] <= '\r'))) ++i;
    if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (sql.substr(i, 2) == "/*") {
      // The server's block comments nest.
      int depth = 0;
      do {
        if (i + 1 >= sql.size()) return false;
        if (sql[i] == '/' && sql[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (sql[i] == '*' && sql[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      } while (depth > 0);
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < sql.size() && lower(sql[end]) >= 'a' && lower(sql[end]) <= 'z') ++end;
  // A longer name ("selection") or one that goes on with a digit, '_' or '$' is no such keyword.
  if (end < sql.size() && ((sql[end] >= '0' && sql[end] <= '9') || sql[end] == '_' || sql[end] == '$' ||
                           static_cast<unsigned char>(sql[end]) >= 0x80)) {
    return false;
  }
  const std::string_view word = sql.substr(i, end - i);
  static constexpr std::string_view kKinds[] = {"select", "insert", "update", "delete",
                                                "merge",  "with",   "values", "table"};
  return std::any_of(std::begin(kKinds), std::end(kKinds), [&](std::string_view kind) {
    return std::equal(word.begin(), word.end(), kind.begin(), kind.end(),
                      [&](char a, char b) { return lower(a) == b; });
  });
}

// One connection in libpq's pipeline mode, shared by the calls of one worker: each sends its statement behind
// the others' and has its results once those before it are in. The first call in line reads for all: it waits
// for its own results, hands each call before and after it its own as they come, and leaves the rest to the next
// in line. Made by the call that took the connection, freed by the last one to leave.
struct PoolState::Pipe {
  Pipe(Lease l, const void* w) : lease(std::move(l)), loop(w) {}
  Lease lease;
  const void* const loop;
  // Under PoolState::mu_: the calls that joined and have not left, and whether more may.
  int members = 1;
  std::atomic<bool> joinable{true};  // set under mu as well, read under PoolState::mu_
  // Everything else, libpq's state of the connection among it, under mu. No call holds it while it waits.
  std::mutex mu;
  PipeSlot* first = nullptr;
  PipeSlot* last = nullptr;
  int unownedAfter = 0;                 // statements sent after the last slot's whose callers have left
  std::optional<errors::Error> broken;  // why the connection can take and give no more
  // The results read so far of the statement at the head of the line; a reader that stops for want of input
  // leaves the rest to the next.
  PgResult partial;
  bool partialStarted = false;  // its first result, the limit's, has been read
  bool endOfQuery = false;      // the last thing read was the null that ends one query's results

  void append(PipeSlot& s) noexcept {
    s.unownedBefore = unownedAfter;
    unownedAfter = 0;
    s.prev = last;
    (last != nullptr ? last->next : first) = &s;
    last = &s;
  }
  void unlink(PipeSlot& s) noexcept {
    (s.prev != nullptr ? s.prev->next : first) = s.next;
    (s.next != nullptr ? s.next->prev : last) = s.prev;
    s.prev = s.next = nullptr;
  }
  // s gives up before its results are in: they and those it stood before stay in line, to be dropped, and no
  // statement joins the pipeline any more.
  void abandon(PipeSlot& s) noexcept {
    (s.next != nullptr ? s.next->unownedBefore : unownedAfter) += s.unownedBefore + 1;
    const bool wasFirst = first == &s;
    unlink(s);
    joinable = false;
    // The next one reads from here on; one that has given up finds out under mu by itself.
    if (wasFirst && first != nullptr) (void)first->wakeup.Notify();
  }
  void breakDown(errors::Error why) noexcept {
    broken = std::move(why);
    joinable = false;
    for (PipeSlot* s = first; s != nullptr; s = s->next) (void)s->wakeup.Notify();
  }

  // Reads on in the results of the statement at the head of the line, with lock held except while it waits,
  // which it does only when wait is set, and until limit. kWaitFailed sets waitError to the errno that
  // WaitReadable gave.
  Reading readHead(std::unique_lock<std::mutex>& lock, bool wait, Deadline limit, int& waitError) {
    PGconn* pg = lease->pg.get();
    for (;;) {
      while (PQisBusy(pg) != 0) {
        if (!wait) return Reading::kNotYet;
        lock.unlock();
        const int ready = httpserver::WaitReadable(lease->socket, limit);
        lock.lock();
        if (broken) return Reading::kBroken;
        if (ready == 0) return Reading::kLimit;
        if (ready < 0) {
          waitError = -ready;
          return Reading::kWaitFailed;
        }
        if (PQconsumeInput(pg) == 0) return Reading::kBroken;
      }
      PgResult r(PQgetResult(pg));
      if (PQstatus(pg) == CONNECTION_BAD) return Reading::kBroken;
      if (r == nullptr) {
        // One query's results end with a null; two in a row would mean that nothing more is coming.
        if (std::exchange(endOfQuery, true)) return Reading::kBroken;
        continue;
      }
      endOfQuery = false;
      const ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_PIPELINE_SYNC) {
        partialStarted = false;
        return Reading::kRead;
      }
      // None of the statements let in copies; a pipeline could not go on after one.
      if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) return Reading::kBroken;
      if (!std::exchange(partialStarted, true) && status == PGRES_TUPLES_OK && PQnfields(r.get()) == 2 &&
          PQntuples(r.get()) == 1) {
        const std::string_view text(PQgetvalue(r.get(), 0, 1));
        std::int64_t ms = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), ms).ec == std::errc()) lease->sessionTimeoutMs = ms;
      }
      if (partial == nullptr || succeeded(partial.get())) partial = std::move(r);
    }
  }

  // As me, the first in line: reads until me's results are in, then on as long as more have come without
  // waiting, giving each call its own; then wakes the next in line to read on. kRead once me's are in.
  Reading readFor(PipeSlot& me, std::unique_lock<std::mutex>& lock, Deadline limit, int& waitError) {
    while (first != nullptr) {
      const Reading r = readHead(lock, /*wait=*/!me.done, limit, waitError);
      if (r == Reading::kNotYet) break;
      if (r != Reading::kRead) return r;
      PgResult got = std::move(partial);
      PipeSlot& head = *first;
      if (head.unownedBefore > 0) {
        --head.unownedBefore;
        continue;
      }
      head.outcome = std::move(got);
      head.done = true;
      unlink(head);
      if (&head != &me) (void)head.wakeup.Notify();
    }
    if (first != nullptr) (void)first->wakeup.Notify();
    return Reading::kRead;
  }
};

std::optional<errors::Result<PgResult>> PoolState::pipelined(const std::shared_ptr<PoolState>& self, Sql sql,
                                                              const Args& args, Deadline deadline) {
  if (limits_.MaxPipelined <= 1 || !pipelinable(sql.Text())) return std::nullopt;
  const void* loop = httpserver::ParkingLoop();
  if (loop == nullptr) return std::nullopt;
  if (auto refused = refuseNul(sql.Text()); !refused) return std::unexpected(std::move(refused).error());
  if (auto refused = refuseNulArgs(args); !refused) return std::unexpected(std::move(refused).error());
  if (Clock::now() >= deadline) return std::unexpected(DeadlineExceeded());
  auto entered = enterPipe(self, loop, deadline);
  if (!entered) return std::unexpected(std::move(entered).error());
  Pipe& p = **entered;

  std::optional<errors::Result<PgResult>> outcome;
  PipeSlot slot;
  const Deadline limit = deadline + kCancelGrace;
  std::unique_lock lock(p.mu);
  PGconn* pg = p.lease->pg.get();
  if (p.broken) {
    // Broken before this statement went out: it goes the usual way.
    lock.unlock();
    leavePipe(&p);
    return std::nullopt;
  }
  const auto fail = [&](errors::Error err) {
    p.breakDown(err);
    if (!slot.done) {
      p.abandon(slot);
      outcome = std::unexpected(std::move(err));
    }
  };

  // The limit, its statement and the sync point that ends their implicit transaction, queued together.
  // statement_timeout takes at most INT_MAX milliseconds, some 24 days.
  std::int64_t limitMs = std::clamp<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 1, INT_MAX);
  const std::int64_t session = p.lease->sessionTimeoutMs;
  if (session > 0) limitMs = std::min(limitMs, session);
  char ms[24] = {};
  *std::to_chars(ms, ms + sizeof ms - 1, limitMs).ptr = '\0';
  const char* limitValue[] = {ms};
  const char* limitSql = session < 0 ? kPipelinedLimitReadingTheSessions : kPipelinedLimit;
  const bool queued = PQsendQueryParams(pg, limitSql, 1, nullptr, limitValue, nullptr, nullptr, 0) != 0 &&
                      send(pg, sql, &args, /*nonblocking=*/false).has_value() && PQpipelineSync(pg) != 0;
  p.append(slot);
  if (!queued) {
    fail(connError(pg));
  } else {
    // Out before anything waits for its results; the server's answers to earlier statements are read meanwhile.
    for (;;) {
      const int pending = PQflush(pg);
      if (pending == 0) break;
      if (pending < 0) {
        fail(connError(pg));
        break;
      }
      lock.unlock();
      const int ready = httpserver::WaitReady(PQsocket(pg), POLLIN | POLLOUT, deadline);
      lock.lock();
      if (p.broken) break;
      if (ready <= 0) {
        // Part of the statement may have gone out, and nothing can follow it.
        fail(ready == 0 ? errors::Error("sending the statement", DeadlineExceeded()) : waitFailed(-ready));
        break;
      }
      if ((ready & POLLIN) != 0 && PQconsumeInput(pg) == 0) {
        fail(connError(pg));
        break;
      }
    }
  }

  // Its results come once those before it are in; the first in line reads them.
  while (!outcome && !slot.done) {
    if (p.broken) {
      p.abandon(slot);
      outcome = std::unexpected(*p.broken);
    } else if (p.first == &slot) {
      int waitError = 0;
      switch (p.readFor(slot, lock, limit, waitError)) {
        case Reading::kRead:
        case Reading::kNotYet:
          break;
        case Reading::kLimit:
          p.abandon(slot);
          outcome = std::unexpected(errors::Error("no result 2 s after the time limit", DeadlineExceeded()));
          break;
        case Reading::kWaitFailed:
          fail(waitFailed(waitError));
          break;
        case Reading::kBroken:
          fail(connError(pg));
          break;
      }
    } else if (!slot.wakeup.Wait(lock, limit) && !slot.done && !p.broken && p.first != &slot) {
      p.abandon(slot);
      outcome = std::unexpected(
          Clock::now() < limit
              ? waitFailed(ECANCELED)
              : errors::Error("no result 2 s after the time limit, behind the statements sent before it",
                              DeadlineExceeded()));
    }
  }
  if (!outcome) {
    PgResult res = std::move(slot.outcome);
    const char* code = res == nullptr ? nullptr : PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
    if (res != nullptr && succeeded(res.get())) {
      outcome = std::move(res);
    } else if (code != nullptr && code == kQueryCanceled && Clock::now() >= deadline) {
      outcome = std::unexpected(errors::Error("the statement was cancelled on the server", DeadlineExceeded()));
    } else {
      outcome = std::unexpected(resultError(res.get(), pg));
    }
  }
  lock.unlock();
  leavePipe(&p);
  return outcome;
}

errors::Result<PoolState::Pipe*> PoolState::enterPipe(const std::shared_ptr<PoolState>& self, const void* loop,
                                                      Deadline deadline) {
  {
    const std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(PoolClosed());
    // A connection that the worker's calls use, with room, before another one: a statement sent to a backend
    // that is busy wakes nobody, and idle connections stay idle, so that the idle limit closes none that the
    // next burst would open again.
    for (Pipe* p : pipes_) {
      if (p->loop == loop && p->members < limits_.MaxPipelined && p->joinable.load(std::memory_order_relaxed)) {
        ++p->members;
        return p;
      }
    }
  }
  auto lease = acquire(self, deadline);
  if (!lease) return std::unexpected(std::move(lease).error());
  PGconn* pg = (*lease)->pg.get();
  if (PQsetnonblocking(pg, 1) != 0 || PQenterPipelineMode(pg) != 1) {
    errors::Error err = connError(pg);
    (*lease)->pg.reset();
    return std::unexpected(std::move(err));
  }
  auto pipe = std::make_unique<Pipe>(std::move(*lease), loop);
  const std::lock_guard lock(mu_);
  pipes_.push_back(pipe.get());
  return pipe.release();
}

void PoolState::leavePipe(Pipe* p) noexcept {
  {
    const std::lock_guard lock(mu_);
    if (--p->members > 0) return;
    pipes_.erase(std::find(pipes_.begin(), pipes_.end(), p));
  }
  // No call can reach p any more. Its connection is reused only when every result sent for has been read.
  const std::unique_ptr<Pipe> pipe(p);
  PGconn* pg = pipe->lease->pg.get();
  const bool clean = !pipe->broken && pipe->unownedAfter == 0 && pg != nullptr && PQexitPipelineMode(pg) == 1 &&
                     PQsetnonblocking(pg, 0) == 0;
  if (!clean) pipe->lease->pg.reset();
}

const errors::Error& PoolClosed() {
  static const errors::Error err("the database pool is closed");
  return err;
}

const errors::Error& CommitRolledBack() {
  static const errors::Error err("the commit resulted in a rollback");
  return err;
}

const errors::Error& DeadlineExceeded() {
  static const errors::Error err("the call's time limit passed");
  return err;
}

const errors::Error& NoRows() {
  static const errors::Error err("no rows in result set");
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

errors::Result<Lease> PoolState::acquire(const std::shared_ptr<PoolState>& self, std::optional<Deadline> deadline) {
  if (deadline && Clock::now() >= *deadline) return std::unexpected(DeadlineExceeded());
  std::unique_lock lock(mu_);
  bool waited = false;
  bool woken = false;
  for (;;) {
    if (closed_) return std::unexpected(PoolClosed());
    // What a woken waiter was woken for is not for a caller that came meanwhile.
    const bool canTake = available() > promised_;
    if (canTake && !idle_.empty()) {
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
    if (canTake && open_ < limits_.MaxOpen) break;
    if (!waited) {
      ++waits_;
      waited = true;
    }
    // Woken and yet finding nothing (not expected: what it was woken for stays promised to it), a waiter keeps
    // its place at the head.
    Waiter waiter;
    enqueue(waiter, /*first=*/woken);
    bool notified = false;
    {
      // A wait for a connection, like a statement, parks a handler's call on its loop where it can, and
      // otherwise lets the HTTP worker that called go on without this thread.
      std::optional<httpserver::BlockingScope> blocking;
      if (!httpserver::WaitsOnLoop()) blocking.emplace();
      notified = waiter.wakeup.Wait(lock, deadline);
    }
    if (waiter.queued) dequeue(waiter);
    woken = notified;
    if (notified) {
      --promised_;
      continue;
    }
    // Giving up as a connection comes back, a caller takes it, unless it went to the next waiter.
    if (closed_ || available() > promised_) continue;
    if (deadline && Clock::now() >= *deadline) {
      return std::unexpected(errors::Error("waiting for a connection", DeadlineExceeded()));
    }
    return std::unexpected(errors::Error("waiting for a connection", errors::Error("the server is stopping")));
  }
  // The slot is taken before connecting, so that connections being made count against the limit too; the
  // connecting itself happens outside the lock.
  ++open_;
  lock.unlock();

  const Clock::time_point createdAt = Clock::now();
  PgConn pg;
  std::optional<errors::Error> refused = unenforceableRequireAuth();
  if (!refused) {
    Connecting outcome = Connecting::kDone;
    // On a handler's loop the connecting parks the call at each wait; elsewhere it blocks this thread, and
    // without a deadline it is libpq's own.
    const bool onLoop = httpserver::WaitsOnLoop();
    std::optional<httpserver::BlockingScope> blocking;
    if (!onLoop) blocking.emplace();
    int waitError = 0;
    if (deadline || onLoop) {
      std::tie(pg, outcome) = connectUntil(conninfo_, deadline, waitError);
    } else {
      pg.reset(PQconnectdb(conninfo_.c_str()));
    }
    if (outcome == Connecting::kWaitFailed) {
      refused = errors::Error("connecting", waitFailed(waitError));
    } else if (outcome == Connecting::kDeadline) {
      refused = errors::Error("connecting", DeadlineExceeded());
    } else if (outcome == Connecting::kTimeout) {
      refused = errors::Error("timeout expired");
    } else if (PQstatus(pg.get()) != CONNECTION_OK) {
      // libpq cites the parts of the connection string that it cannot parse, the password among them.
      refused = errors::Error(redactPassword(oneLine(PQerrorMessage(pg.get())), conninfo_));
    }
  }
  if (refused) {
    errors::Error err = std::move(*refused);
    pg.reset();
    {
      const std::lock_guard relock(mu_);
      --open_;
      handOver();
    }
    return std::unexpected(std::move(err));
  }
  PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);
  return Lease(new Conn(std::move(pg), createdAt), LeaseReturn{self});
}

void PoolState::release(std::unique_ptr<Conn> conn) noexcept {
  // A connection that is not idle on the server would hand its next user a transaction it did not begin.
  const bool reusable =
      PQstatus(conn->pg.get()) == CONNECTION_OK && PQtransactionStatus(conn->pg.get()) == PQTRANS_IDLE;
  bool wakeReaper = false;
  {
    const std::lock_guard lock(mu_);
    // The idle limit is for connections that nobody is about to use: one that a caller waits for goes to it
    // (as database/sql hands it to a waiting request), and those promised to woken waiters do not count, or a
    // busy pool would close connections that its next callers then open again.
    const bool wanted = firstWaiter_ != nullptr || static_cast<int>(idle_.size()) - promised_ < limits_.MaxIdle;
    if (reusable && !closed_ && wanted && !expired(*conn, Clock::now())) {
      wakeReaper =
          limits_.MaxLifetime > std::chrono::nanoseconds::zero() && conn->createdAt + limits_.MaxLifetime < nextReap_;
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    handOver();
  }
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
      // Each connection closed leaves room for a new one in its place.
      handOver();
      lock.unlock();
      expiredConns.clear();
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
    // Every waiter, woken, finds the pool closed.
    while (firstWaiter_ != nullptr) {
      Waiter& waiter = *firstWaiter_;
      dequeue(waiter);
      if (waiter.wakeup.Notify()) ++promised_;
    }
  }
  reaperWake_.notify_all();
  if (reaper.joinable()) reaper.join();
}

void PoolState::enqueue(Waiter& w, bool first) noexcept {
  w.queued = true;
  if (first) {
    w.prev = nullptr;
    w.next = firstWaiter_;
    (firstWaiter_ != nullptr ? firstWaiter_->prev : lastWaiter_) = &w;
    firstWaiter_ = &w;
  } else {
    w.next = nullptr;
    w.prev = lastWaiter_;
    (lastWaiter_ != nullptr ? lastWaiter_->next : firstWaiter_) = &w;
    lastWaiter_ = &w;
  }
}

void PoolState::dequeue(Waiter& w) noexcept {
  (w.prev != nullptr ? w.prev->next : firstWaiter_) = w.next;
  (w.next != nullptr ? w.next->prev : lastWaiter_) = w.prev;
  w.prev = w.next = nullptr;
  w.queued = false;
}

void PoolState::handOver() noexcept {
  while (firstWaiter_ != nullptr && available() > promised_) {
    Waiter& waiter = *firstWaiter_;
    dequeue(waiter);
    if (waiter.wakeup.Notify()) ++promised_;
  }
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
  return exec(*lease_, sql);
}

errors::Result<> Transaction::Exec(const std::string& sql, Args args) {
  if (!lease_) return std::unexpected(transactionDone());
  auto res = execute(*lease_, sql, &args, std::nullopt);
  if (!res) return std::unexpected(std::move(res).error());
  return {};
}

errors::Result<Rows> Transaction::query(std::optional<Deadline> deadline, Sql sql, Args args) {
  if (!lease_) return std::unexpected(transactionDone());
  return rowsOf(execute(*lease_, sql, &args, deadline));
}

errors::Result<Rows> Transaction::Query(Sql sql, Args args) { return query(std::nullopt, sql, args); }

errors::Result<Rows> Transaction::Query(Deadline deadline, Sql sql, Args args) { return query(deadline, sql, args); }

errors::Result<SingleRow> Transaction::QueryRow(Sql sql, Args args) { return firstRow(query(std::nullopt, sql, args)); }

errors::Result<SingleRow> Transaction::QueryRow(Deadline deadline, Sql sql, Args args) {
  return firstRow(query(deadline, sql, args));
}

errors::Result<> Transaction::Commit() {
  if (!lease_) return std::unexpected(transactionDone());
  const Lease lease = std::move(lease_);
  auto res = execute(*lease, "COMMIT", /*params=*/nullptr, std::nullopt);
  if (!res) return std::unexpected(std::move(res).error());
  if (std::string_view(PQcmdStatus(res->get())) == "ROLLBACK") return std::unexpected(CommitRolledBack());
  return {};
}

void Transaction::Rollback() noexcept {
  if (!lease_) return;
  const Lease lease = std::move(lease_);
  // Should the rollback fail, the connection is no longer idle on the server (or no longer open), and the
  // pool closes it on its return instead of reusing it.
  (void)execute(*lease, "ROLLBACK", /*params=*/nullptr, std::nullopt);
}

errors::Result<std::pair<Transaction, PgResult>> TransactionAccess::Begin(Pool& db, const std::string& beginSQL) {
  auto lease = db.acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  auto res = execute(**lease, beginSQL, /*params=*/nullptr, std::nullopt);
  if (!res) return std::unexpected(std::move(res).error());
  return std::pair<Transaction, PgResult>(Transaction(std::move(*lease)), std::move(*res));
}

errors::Result<Transaction> TransactionAccess::BeginWith(Pool& db,
                                                         const std::function<errors::Result<>(PGconn*)>& begin) {
  auto lease = db.acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  if (auto begun = begin((*lease)->pg.get()); !begun) return std::unexpected(std::move(begun).error());
  return Transaction(std::move(*lease));
}

errors::Result<std::vector<std::vector<std::string>>> TransactionAccess::Rows(Pool& db, const std::string& sql) {
  auto lease = db.acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  PGconn* conn = (*lease)->pg.get();
  const PgResult res(PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return std::unexpected(resultError(res.get(), conn));
  std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(PQntuples(res.get())));
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    for (int c = 0; c < PQnfields(res.get()); ++c)
      rows[static_cast<std::size_t>(r)].emplace_back(PQgetvalue(res.get(), r, c));
  }
  return rows;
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

errors::Result<Lease> Pool::acquire(std::optional<Deadline> deadline) { return state_->acquire(state_, deadline); }

errors::Result<> Pool::Ping() {
  auto lease = acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  return exec(**lease, "");
}

errors::Result<> Pool::Exec(const std::string& sql) {
  auto lease = acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  return exec(**lease, sql);
}

errors::Result<std::int64_t> Pool::QueryInt64(const std::string& sql, Args args) {
  auto rows = query(std::nullopt, sql, args);
  if (!rows) return std::unexpected(std::move(rows).error());
  if (rows->Size() != 1 || rows->Columns() != 1) {
    return std::unexpected(errors::Error(
        fmt::format("expected one row of one column, got {} row(s) of {}", rows->Size(), rows->Columns())));
  }
  const Row row = (*rows)[0];
  if (row.IsNull(0)) return std::unexpected(errors::Error("expected an integer, got NULL"));
  return row.Int64(0);
}

errors::Result<Rows> Pool::query(std::optional<Deadline> deadline, Sql sql, Args args) {
  if (deadline) {
    if (auto piped = state_->pipelined(state_, sql, args, *deadline)) return rowsOf(std::move(*piped));
  }
  auto lease = acquire(deadline);
  if (!lease) return std::unexpected(std::move(lease).error());
  return rowsOf(execute(**lease, sql, &args, deadline));
}

errors::Result<Rows> Pool::Query(Sql sql, Args args) { return query(std::nullopt, sql, args); }

errors::Result<Rows> Pool::Query(Deadline deadline, Sql sql, Args args) { return query(deadline, sql, args); }

errors::Result<SingleRow> Pool::QueryRow(Sql sql, Args args) { return firstRow(query(std::nullopt, sql, args)); }

errors::Result<SingleRow> Pool::QueryRow(Deadline deadline, Sql sql, Args args) {
  return firstRow(query(deadline, sql, args));
}

errors::Result<Transaction> Pool::Begin() {
  auto lease = acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  if (auto begun = exec(**lease, "BEGIN"); !begun) return std::unexpected(std::move(begun).error());
  return Transaction(std::move(*lease));
}

PoolStats Pool::Stats() const { return state_->stats(); }

errors::Result<std::unique_ptr<Pool>> Open(std::string_view databaseURL) { return Open(databaseURL, PoolLimits{}); }

errors::Result<std::unique_ptr<Pool>> Open(std::string_view databaseURL, PoolLimits limits) {
  auto pool = Pool::Create(std::string(databaseURL), limits);
  if (!pool) return errors::Wrap("opening database", std::move(pool).error());
  if (auto pinged = (*pool)->Ping(); !pinged) {
    (void)(*pool)->Close();
    return errors::Wrap("pinging database", std::move(pinged).error());
  }
  logging::Info("Database connection opened successfully");
  return std::move(*pool);
}

}  // namespace quarn::database
