// Statements of one worker's handler calls sharing connections in libpq's pipeline mode (PoolLimits::MaxPipelined):
// the real server over real sockets, the real pool against a real PostgreSQL, on one worker.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/pool.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/pgtest/pgtest.h"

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
class StatementHandler final : public httpserver::Handler {
 public:
  explicit StatementHandler(database::Pool& db) : db_(db) {}
  void ServeHTTP(httpserver::Response& w, const httpserver::Request& r) override {
    const char* sql = r.Path() == "/latch" ? "SELECT $1::text FROM pg_advisory_xact_lock_shared(7)"
                      : r.Path() == "/sleep" ? "SELECT $1::text FROM pg_sleep($1::float8)"
                      : r.Path() == "/pid"   ? "SELECT pg_backend_pid()::text WHERE $1::text IS NOT NULL"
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

// Statements of the test's database that wait for an advisory lock.
std::string waitingForTheLatch(const quarn::pgtest::TestDatabase& db) {
  return db.Query(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
      "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
}

template <typename F>
bool eventually(F ready) {
  for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (ready()) return true;
  }
  return ready();
}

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

// Eleven statements of one worker with room for four on a connection: three connections, on each of which only
// the first statement waits on the server, and every caller gets its own statement's result.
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
  for (int i = 0; i < kCalls; ++i) targets.push_back(fmt::format("/latch?x=caller-{}", i));
  std::vector<Client> clients = sendAll(server.Port(), targets);
  ASSERT_EQ(clients.size(), kCalls);
  ASSERT_TRUE(eventually([&] { return waitingForTheLatch(*db) == "3" && (*pool)->Stats().InUse == 3; }))
      << "waiting " << waitingForTheLatch(*db) << ", in use " << (*pool)->Stats().InUse;
  EXPECT_EQ((*pool)->Stats().Waits, 0) << "a call waited for a connection of its own";

  latch.tx->Rollback();
  for (int i = 0; i < kCalls; ++i) {
    const auto answer = clients[i].Read(/*head=*/false, 30s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, fmt::format("caller-{}", i));
  }
  // The connections went back to the pool, out of pipeline mode, and serve statements of every kind.
  EXPECT_EQ((*pool)->Stats().InUse, 0);
  EXPECT_EQ((*pool)->Stats().Open, 3);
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
  ASSERT_TRUE(eventually([&] {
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
  const std::string expected[] = {"", "second", "0.2", "fourth"};
  for (int i = 1; i < 4; ++i) {
    const auto answer = clients[i].Read(false, 30s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, expected[i]);
  }
  EXPECT_EQ(db->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                      "query LIKE '%pg_sleep%' AND state = 'active' AND pid <> pg_backend_pid()"),
            "0");
  // Every result was read, so the connection was kept, without the limit: it is the session's own again.
  EXPECT_EQ((*pool)->Stats().Open, 1);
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
  ASSERT_TRUE(eventually([&] { return waitingForTheLatch(*db) == "1"; }));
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
  EXPECT_TRUE(eventually([&] { return (*pool)->Stats().Open == 0; }));
  latch.tx->Rollback();
  auto again = Client::Dial(server.Port());
  ASSERT_TRUE(again);
  const auto answer = again->RoundTrip(RequestText("GET", "/echo?x=again"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "again");
}

}  // namespace
