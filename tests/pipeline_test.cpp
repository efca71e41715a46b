// Statements of one worker's handler calls sharing connections in libpq's pipeline mode (PoolLimits::MaxPipelined):
// the real server over real sockets, the real pool against a real PostgreSQL, on one worker.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/database/pool.h"
#include "internal/httpserver/blocking.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/pgtest/pgtest.h"
#include "tests/latch.h"

namespace {

using namespace std::chrono_literals;
namespace database = quarn::database;
namespace httpserver = quarn::httpserver;
using httpserver::testing::Client;
using httpserver::testing::OneCPU;
using httpserver::testing::RequestText;
using httpserver::testing::RunningServer;
using Clock = std::chrono::steady_clock;

// GET /{kind}?x=V&limit=MS runs one statement through the pool with a time limit of MS (default 20 s) and answers
// 200 with its first column, 504 for DeadlineExceeded() and 500 for another error, with the error's text:
//   /echo    V back
//   /latch   V back once the test's advisory lock 7 is free
//   /sleep   V back after V seconds
//   /pid     the backend's process id
//   /pair    V and 5, as two columns, once announced(V) has raised a notice and found advisory lock 8 free
//   /whose   "V PID" once the test's advisory lock 7 is free, PID the backend's process id
// "Parked: 1" says that the call could park on its worker's loop, and so share a connection; on a busy machine a
// call whose thread the kernel preempts may have been handed to a thread of its own (see calls.cpp), and then
// takes a connection of its own.
class StatementHandler final : public httpserver::Handler {
 public:
  explicit StatementHandler(database::Pool& db) : db_(db) {}
  void ServeHTTP(httpserver::Response& w, const httpserver::Request& r) override {
    w.SetHeader("Parked", httpserver::ParkingLoop() != nullptr ? "1" : "0");
    const char* sql = r.Path() == "/latch"   ? "SELECT $1::text FROM pg_advisory_xact_lock_shared(7)"
                      : r.Path() == "/whose" ? "SELECT $1::text || ' ' || pg_backend_pid() FROM pg_advisory_xact_lock_shared(7)"
                      : r.Path() == "/sleep" ? "SELECT $1::text FROM pg_sleep($1::float8)"
                      : r.Path() == "/pid"   ? "SELECT pg_backend_pid()::text WHERE $1::text IS NOT NULL"
                      : r.Path() == "/pair"  ? "SELECT announced($1::text), 5"
                                             : "SELECT $1::text";
    const std::string_view given = r.QueryValue("limit");
    const auto limit = given.empty() ? 20s : std::chrono::milliseconds(std::stoll(std::string(given)));
    const auto row = db_.QueryRow(Clock::now() + limit, sql, {r.QueryValue("x")});
    if (!row) {
      w.WriteHeader(row.error().Is(database::DeadlineExceeded()) ? 504 : 500);
      return w.Write(row.error().Text());
    }
    w.Write(*row->Text(0));
  }

 private:
  database::Pool& db_;
};

using quarn::testlatch::Eventually;
using quarn::testlatch::WaitingForTheLatch;

// One keep-alive client per request, each sent at once.
std::vector<Client> sendAll(std::uint16_t port, const std::vector<std::string>& targets) {
  std::vector<Client> clients;
  for (const std::string& target : targets) {
    auto c = Client::Dial(port);
    EXPECT_TRUE(c);
    if (!c) break;
    EXPECT_TRUE(c->Send(RequestText("GET", target)));
    clients.push_back(std::move(*c));
  }
  return clients;
}

// Leaves n idle connections in db, so that the calls of a test find them instead of opening their own, each
// while the others are still connecting.
void warm(database::Pool& db, int n) {
  std::vector<database::Transaction> held;
  for (int i = 0; i < n; ++i) {
    auto tx = db.Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    held.push_back(std::move(*tx));
  }
}

struct Latch {
  std::unique_ptr<database::Pool> pool;
  std::optional<database::Transaction> tx;
};

// The test's latch: an exclusive advisory lock, held in a transaction of a pool of its own.
Latch closeLatch(const quarn::pgtest::TestDatabase& db) {
  Latch latch;
  auto pool = database::Pool::Create(db.URL(), {.MaxOpen = 1});
  EXPECT_TRUE(pool);
  latch.pool = std::move(*pool);
  auto tx = latch.pool->Begin();
  EXPECT_TRUE(tx);
  EXPECT_TRUE(tx->Exec("SELECT pg_advisory_xact_lock(7)"));
  latch.tx.emplace(std::move(*tx));
  return latch;
}

// Eleven statements of one worker with room for four on a connection: three connections, four statements on each
// at most, and every caller gets its own statement's result.
TEST(Pipeline, StatementsOfOneWorkerShareConnectionsAndEachCallerGetsItsOwnResult) {
  QUARN_FRESH_DATABASE(db);
  auto pool = database::Open(db->URL(), {.MaxPipelined = 4});
  ASSERT_TRUE(pool) << pool.error().Text();
  warm(**pool, 3);
  Latch latch = closeLatch(*db);
  const OneCPU oneWorker;
  StatementHandler handler(**pool);
  RunningServer server(handler);

  constexpr int kCalls = 11;
  std::vector<std::string> targets;
  for (int i = 0; i < kCalls; ++i) targets.push_back(fmt::format("/whose?x=caller-{}", i));
  std::vector<Client> clients = sendAll(server.Port(), targets);
  ASSERT_EQ(clients.size(), kCalls);
  // Only the first statement on each connection waits on the server; the others are behind it.
  int inUse = 0;
  ASSERT_TRUE(Eventually([&] {
    inUse = (*pool)->Stats().InUse;
    return inUse >= 3 && WaitingForTheLatch(*db) == std::to_string(inUse);
  })) << "waiting " << WaitingForTheLatch(*db) << ", in use " << (*pool)->Stats().InUse;

  latch.tx->Rollback();
  std::map<std::string, int> callsOf;  // backend process id -> calls whose statement it ran
  bool allParked = true;
  for (int i = 0; i < kCalls; ++i) {
    const auto answer = clients[i].Read(/*head=*/false, 30s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << answer->body;
    const std::string expected = fmt::format("caller-{} ", i);
    ASSERT_EQ(answer->body.substr(0, expected.size()), expected) << answer->body;
    ++callsOf[answer->body.substr(expected.size())];
    allParked = allParked && answer->Field("Parked") == "1";
  }
  for (const auto& [pid, calls] : callsOf) EXPECT_LE(calls, 4) << "backend " << pid;
  if (allParked) {
    EXPECT_EQ(callsOf.size(), 3u);
    EXPECT_EQ(inUse, 3);
    EXPECT_EQ((*pool)->Stats().Waits, 0) << "a call waited for a connection of its own";
  }
  // The connections went back to the pool, out of pipeline mode, and serve statements of every kind.
  EXPECT_EQ((*pool)->Stats().InUse, 0);
  const auto counted = (*pool)->QueryInt64("SELECT count(*) FROM generate_series(1, $1::int)", {7});
  ASSERT_TRUE(counted) << counted.error().Text();
  EXPECT_EQ(*counted, 7);
  ASSERT_TRUE((*pool)->InTransaction([](database::Transaction& tx) { return tx.Exec("SELECT 1"); }));
}

// A statement that outlives its call's limit is ended by the server at that limit; those sent behind it on the
// same connection run as usual, each with its own limit, and the connection stays in use.
TEST(Pipeline, TheServerEndsAStatementAtItsLimitAndTheOnesBehindItRun) {
  QUARN_FRESH_DATABASE(db);
  auto pool = database::Open(db->URL(), {.MaxPipelined = 8});
  ASSERT_TRUE(pool) << pool.error().Text();
  const OneCPU oneWorker;
  StatementHandler handler(**pool);
  RunningServer server(handler);

  const auto started = Clock::now();
  std::vector<Client> clients = sendAll(server.Port(), {"/sleep?x=30&limit=500"});
  ASSERT_TRUE(Eventually([&] {
    return db->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "query LIKE '%pg_sleep%' AND state = 'active' AND pid <> pg_backend_pid()") == "1";
  }));
  // The last one's limit is beyond the most that statement_timeout takes.
  for (auto& c : sendAll(server.Port(), {"/echo?x=second", "/sleep?x=0.2", "/echo?x=fourth&limit=31536000000"})) {
    clients.push_back(std::move(c));
  }
  ASSERT_EQ(clients.size(), 4u);
  const auto first = clients[0].Read(false, 30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 504) << first->body;
  EXPECT_NE(first->body.find("cancelled on the server"), std::string::npos) << first->body;
  EXPECT_LT(Clock::now() - started, 5s);
  bool allParked = first->Field("Parked") == "1";
  const std::string expected[] = {"", "second", "0.2", "fourth"};
  for (int i = 1; i < 4; ++i) {
    const auto answer = clients[i].Read(false, 30s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, expected[i]);
    allParked = allParked && answer->Field("Parked") == "1";
  }
  EXPECT_EQ(db->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                      "query LIKE '%pg_sleep%' AND state = 'active' AND pid <> pg_backend_pid()"),
            "0");
  // Every result was read, so the connection was kept, without the limit: it is the session's own again.
  if (allParked) {
    EXPECT_EQ((*pool)->Stats().Open, 1);
  }
  const auto timeout = (*pool)->Query("SHOW statement_timeout");
  ASSERT_TRUE(timeout) << timeout.error().Text();
  EXPECT_EQ(*(*timeout)[0].Text(0), "0");
}

// A shorter statement_timeout that the session has from its configuration stays the statement's limit; the
// server's error is then the call's, not DeadlineExceeded().
TEST(Pipeline, TheSessionsShorterStatementTimeoutIsKept) {
  QUARN_FRESH_DATABASE(db);
  db->Query(fmt::format("ALTER DATABASE \"{}\" SET statement_timeout = '250ms'", db->Name()));
  auto pool = database::Open(db->URL(), {.MaxPipelined = 8});
  ASSERT_TRUE(pool) << pool.error().Text();
  const OneCPU oneWorker;
  StatementHandler handler(**pool);
  RunningServer server(handler);

  const auto started = Clock::now();
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  const auto answer = c->RoundTrip(RequestText("GET", "/sleep?x=20"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500) << answer->body;
  EXPECT_NE(answer->body.find("statement timeout (SQLSTATE 57014)"), std::string::npos) << answer->body;
  EXPECT_LT(Clock::now() - started, 5s);
}

// A backend ended under a pipeline fails every statement in it, none of them hangs, and the pool goes on with
// new connections.
TEST(Pipeline, ABackendEndedUnderAPipelineFailsItsStatementsAndThePoolGoesOn) {
  QUARN_FRESH_DATABASE(db);
  auto pool = database::Open(db->URL(), {.MaxPipelined = 8});
  ASSERT_TRUE(pool) << pool.error().Text();
  Latch latch = closeLatch(*db);
  const OneCPU oneWorker;
  StatementHandler handler(**pool);
  RunningServer server(handler);

  std::vector<Client> clients = sendAll(server.Port(), {"/latch?x=a"});
  ASSERT_TRUE(Eventually([&] { return WaitingForTheLatch(*db) == "1"; }));
  for (auto& c : sendAll(server.Port(), {"/latch?x=b", "/echo?x=c"})) clients.push_back(std::move(c));
  ASSERT_EQ(clients.size(), 3u);
  // b and c are behind a: a statement is sent as soon as its call makes it, so give them a moment to be.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ((*pool)->Stats().InUse, 1);
  EXPECT_EQ(db->Query("SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
            "1");
  for (Client& c : clients) {
    const auto answer = c.Read(false, 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500) << answer->body;
  }
  EXPECT_TRUE(Eventually([&] { return (*pool)->Stats().Open == 0; }));
  latch.tx->Rollback();
  auto again = Client::Dial(server.Port());
  ASSERT_TRUE(again);
  const auto answer = again->RoundTrip(RequestText("GET", "/echo?x=again"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "again");
}

// GET /{i}?x=V runs kMixed[i] with V through the pool with a 20 s limit, and answers with its outcome: the first row's
// columns joined with '|', "no rows", or the error's SQLSTATE (or "error: TEXT" without one).
struct MixedStatement {
  const char* sql;
  std::string_view x;
  std::string_view expected;
};
const MixedStatement kMixed[] = {
    {"SELECT $1::text FROM pg_advisory_xact_lock_shared(7)", "first", "first"},
    {"SELECT $1::text FROM nowhere", "a", "42P01"},
    {"SELECT $1::text, $2::text", "b", "08P01"},
    {"SELECT $1::text WHERE false", "c", "no rows"},
    {"SELECT length(repeat($1::text, 4000000))::text", "dd", "8000000"},
    {"SELECT (1 / 0)::text WHERE $1::text IS NOT NULL", "e", "22012"},
    {"SELECT noisy($1::text)", "f", "f"},
    {"select $1::text, 7", "g", "g|7"},
    {"SELECT $1::int", "x1", "22P02"},
    {"WITH t AS (SELECT $1::text AS v) SELECT v, 12345 FROM t", "h", "h|12345"},
    {"SELECT repeat($1::text, 3000000)", "i", ""},  // a large result, checked by length
    {"VALUES ($1::text, '2')", "j", "j|2"},
    {"SELECT $1::text FROM generate_series(1, 3)", "k", "k"},
};

class MixedHandler final : public httpserver::Handler {
 public:
  explicit MixedHandler(database::Pool& db) : db_(db) {}
  void ServeHTTP(httpserver::Response& w, const httpserver::Request& r) override {
    const MixedStatement& m = kMixed[std::stoi(std::string(r.Path().substr(1)))];
    const auto row = db_.QueryRow(Clock::now() + 20s, m.sql, {r.QueryValue("x")});
    if (!row) {
      if (row.error().Is(database::NoRows())) return w.Write("no rows");
      const std::string_view code = database::SqlState(row.error());
      return w.Write(code.empty() ? "error: " + row.error().Text() : std::string(code));
    }
    std::string joined;
    for (int i = 0; i < row->Columns(); ++i) {
      if (i > 0) joined += '|';
      joined += row->Value(i).value_or("NULL");
    }
    w.Write(joined);
  }

 private:
  database::Pool& db_;
};

// Statements of every outcome queued behind one that waits on the server: each caller gets its own.
TEST(Pipeline, CallersGetTheirOwnOutcomeWhateverTheStatementsBeforeThemGave) {
  QUARN_FRESH_DATABASE(db);
  db->Query(
      "CREATE FUNCTION noisy(v text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE 'noisy %', v; "
      "RAISE WARNING 'louder %', v; RETURN v; END $$");
  auto pool = database::Open(db->URL(), {.MaxPipelined = 64});
  ASSERT_TRUE(pool) << pool.error().Text();
  const OneCPU oneWorker;
  MixedHandler handler(**pool);
  RunningServer server(handler);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < std::size(kMixed); ++i) targets.push_back(fmt::format("/{}?x={}", i, kMixed[i].x));
    Latch latch = closeLatch(*db);
    std::vector<Client> clients = sendAll(server.Port(), {targets[0]});
    ASSERT_TRUE(Eventually([&] { return WaitingForTheLatch(*db) == "1"; }));
    for (std::size_t i = 1; i < targets.size(); ++i) {
      for (auto& c : sendAll(server.Port(), {targets[i]})) clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(200ms);
    latch.tx->Rollback();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto answer = clients[i].Read(false, 30s);
      ASSERT_TRUE(answer) << i;
      EXPECT_EQ(answer->status, 200) << answer->body;
      if (kMixed[i].expected.empty()) {
        EXPECT_EQ(answer->body.size(), 3000000u) << i;
      } else {
        EXPECT_EQ(answer->body, kMixed[i].expected) << i;
      }
    }
  }
  EXPECT_EQ((*pool)->Stats().InUse, 0);
}

// A caller that gives up part way through reading its own results (its statement past its call's limit, but not
// yet at the limit the server counts from the statement's start, behind another's) leaves the rest to the next
// reader, who must not take the statement's row for what the limit before it read of the session: the
// connection, kept, must not end the next statements at a limit of the row's making.
TEST(Pipeline, AResultLeftHalfReadIsNotTakenForTheSessionsSettings) {
  QUARN_FRESH_DATABASE(db);
  // The notice makes the server send what it has so far: the limit's result arrives before the statement's row.
  db->Query(
      "CREATE FUNCTION announced(v text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE 'here'; "
      "PERFORM pg_advisory_xact_lock_shared(8); RETURN v; END $$");
  auto pool = database::Open(db->URL(), {.MaxPipelined = 8});
  ASSERT_TRUE(pool) << pool.error().Text();
  Latch latch = closeLatch(*db);
  auto lockPool = database::Pool::Create(db->URL(), {.MaxOpen = 1});
  ASSERT_TRUE(lockPool);
  auto lock8 = (*lockPool)->Begin();
  ASSERT_TRUE(lock8);
  ASSERT_TRUE(lock8->Exec("SELECT pg_advisory_xact_lock(8)"));
  const OneCPU oneWorker;
  StatementHandler handler(**pool);
  RunningServer server(handler);
  // A statement before, whose limit reads the session's, so that those of the test's statements do not.
  auto before = Client::Dial(server.Port());
  ASSERT_TRUE(before);
  const auto warmed = before->RoundTrip(RequestText("GET", "/echo?x=before"));
  ASSERT_TRUE(warmed);
  ASSERT_EQ(warmed->status, 200) << warmed->body;

  const auto started = Clock::now();
  std::vector<Client> clients = sendAll(server.Port(), {"/latch?x=first"});
  ASSERT_TRUE(Eventually([&] { return WaitingForTheLatch(*db) == "1"; }));
  for (auto& c : sendAll(server.Port(), {"/pair?x=pair&limit=1500", "/echo?x=third"})) clients.push_back(std::move(c));
  ASSERT_EQ(clients.size(), 3u);
  // The pair's statement starts on the server once the first is done, 3.2 s after it was sent; its call gives
  // up 3.5 s after it was sent, having read the limit's result, and the server would end the statement only
  // 1.5 s after its start, when its row has come (lock 8 is let go once the call has given up).
  std::this_thread::sleep_for(3200ms - (Clock::now() - started));
  latch.tx->Rollback();
  const auto first = clients[0].Read(false, 30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "first");
  const auto pair = clients[1].Read(false, 30s);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->status, 504) << pair->body;
  lock8->Rollback();
  const auto third = clients[2].Read(false, 30s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200) << third->body;
  EXPECT_EQ(third->body, "third");

  ASSERT_TRUE(Eventually([&] { return (*pool)->Stats().InUse == 0; }));
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    const auto answer = c->RoundTrip(RequestText("GET", "/sleep?x=0.05"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
}

// What a connection's first pipelined statement reads of the session is the session's own limit, not the one
// that statement set for itself: a later call with a longer limit on the same connection gets its own.
TEST(Pipeline, AStatementsLimitIsNotTheNextOnesOnTheSameConnection) {
  QUARN_FRESH_DATABASE(db);
  auto pool = database::Open(db->URL(), {.MaxPipelined = 8});
  ASSERT_TRUE(pool) << pool.error().Text();
  const OneCPU oneWorker;
  StatementHandler handler(**pool);
  RunningServer server(handler);

  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  const auto quick = c->RoundTrip(RequestText("GET", "/echo?x=quick&limit=300"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200) << quick->body;
  const auto slower = c->RoundTrip(RequestText("GET", "/sleep?x=0.6"));
  ASSERT_TRUE(slower);
  EXPECT_EQ(slower->status, 200) << slower->body;
  EXPECT_EQ(slower->body, "0.6");
  EXPECT_EQ((*pool)->Stats().Open, 1);
}

// A server stopped, and destroyed, with pipelined calls parked on its worker: they end without holding up the stop,
// their connection (its results unread) is closed, and the pool serves the next server's calls.
TEST(Pipeline, AServerStoppedUnderParkedPipelinedCallsEndsThemAndThePoolGoesOn) {
  QUARN_FRESH_DATABASE(db);
  auto pool = database::Open(db->URL(), {.MaxPipelined = 8});
  ASSERT_TRUE(pool) << pool.error().Text();
  Latch latch = closeLatch(*db);
  const OneCPU oneWorker;
  StatementHandler handler(**pool);
  {
    std::optional<RunningServer> server(std::in_place, handler);
    std::vector<Client> clients = sendAll(server->Port(), {"/latch?x=a"});
    ASSERT_TRUE(Eventually([&] { return WaitingForTheLatch(*db) == "1"; }));
    for (auto& c : sendAll(server->Port(), {"/latch?x=b", "/echo?x=c", "/sleep?x=0.1"})) {
      clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(200ms);
    // As in the stalled backend's test: on a busy machine a call may have taken a connection of its own.
    if ((*pool)->Stats().InUse != 1) {
      latch.tx->Rollback();
      GTEST_SKIP() << "the calls did not share one connection; a busy machine?";
    }
    const auto stopping = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - stopping, 5s);
    for (Client& c : clients) {
      const auto answer = c.Read(false, 10s);
      EXPECT_TRUE(!answer || answer->status == 500) << answer->status << " " << answer->body;
    }
  }
  EXPECT_TRUE(Eventually([&] { return (*pool)->Stats().Open == 0; })) << (*pool)->Stats().Open;
  latch.tx->Rollback();
  RunningServer again(handler);
  auto c = Client::Dial(again.Port());
  ASSERT_TRUE(c);
  const auto answer = c->RoundTrip(RequestText("GET", "/echo?x=again"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "again");
}

// A backend that stops answering altogether (stopped by a signal): every call on its pipeline gives up at most
// 2 s after its own limit, and the connection, with results that nobody read, is not used again.
TEST(Pipeline, CallsOnAStalledBackendGiveUpSoonAfterTheirLimits) {
  QUARN_FRESH_DATABASE(db);
  auto pool = database::Open(db->URL(), {.MaxPipelined = 8});
  ASSERT_TRUE(pool) << pool.error().Text();
  Latch latch = closeLatch(*db);
  const OneCPU oneWorker;
  // The first call takes this connection instead of opening one, so that little runs before it waits.
  warm(**pool, 1);
  StatementHandler handler(**pool);
  RunningServer server(handler);

  std::vector<Client> clients = sendAll(server.Port(), {"/latch?x=a&limit=500"});
  ASSERT_TRUE(Eventually([&] { return WaitingForTheLatch(*db) == "1"; }));
  const int pid = std::stoi(
      db->Query("SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = (SELECT oid FROM "
                "pg_database WHERE datname = current_database())"));
  if (::kill(pid, SIGSTOP) != 0) GTEST_SKIP() << "cannot stop the backend: " << std::strerror(errno);
  const auto stopped = Clock::now();
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  for (auto& c : sendAll(server.Port(), {"/echo?x=b&limit=300", "/echo?x=c&limit=1500"})) {
    clients.push_back(std::move(c));
  }
  ASSERT_EQ(clients.size(), 3u);
  std::vector<std::pair<int, Clock::duration>> answers;
  for (int i = 0; i < 3; ++i) {
    const auto answer = clients[i].Read(false, 30s);
    ASSERT_TRUE(answer) << i;
    answers.emplace_back(answer->status, Clock::now() - stopped);
  }
  // On a busy machine, a call whose thread the kernel preempted may be handed to a thread of its own before it
  // parks, and then takes a connection of its own, where nothing holds it up.
  if (answers[1].first == 200 || answers[2].first == 200) {
    GTEST_SKIP() << "the calls did not share one connection; a busy machine?";
  }
  // Each limit counted from the stop, which comes after the call was made, plus 2 s and room for a slow machine.
  const std::chrono::milliseconds limits[] = {500ms, 300ms, 1500ms};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[i].first, 504) << i;
    EXPECT_LT(answers[i].second, limits[i] + 2s + 3s) << i;
  }
  EXPECT_TRUE(Eventually([&] { return (*pool)->Stats().Open == 0; })) << (*pool)->Stats().Open;
  ::kill(pid, SIGCONT);
  latch.tx->Rollback();
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  const auto answer = c->RoundTrip(RequestText("GET", "/echo?x=again"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "again");
}

}  // namespace
