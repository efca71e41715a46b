// Handler calls that wait in the database pool, as a handler written against it does: the real server over
// real sockets, the real pool against a real PostgreSQL.
#include "internal/httpserver/blocking.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/pool.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/pgtest/pgtest.h"
#include "tests/latch.h"

namespace {

using namespace std::chrono_literals;
namespace database = quarn::database;
namespace httpserver = quarn::httpserver;
using httpserver::testing::Client;
using httpserver::testing::RequestText;
using httpserver::testing::RunningServer;
using Clock = std::chrono::steady_clock;

// "/query" runs a statement through the pool that waits for the advisory lock the test holds, so that the
// test decides when the calls may end; "/query-on-thread" does the same waiting on its thread; every other
// path is answered at once.
class QueryHandler final : public httpserver::Handler {
 public:
  explicit QueryHandler(database::Pool& db) : db_(db) {}
  void ServeHTTP(httpserver::Response& w, const httpserver::Request& r) override {
    const bool onThread = r.Path() == "/query-on-thread";
    if (r.Path() != "/query" && !onThread) return w.Write(r.Path());
    ++inside;
    // A scope of the handler's own around the statement: it waits on this thread, as a call that the monitor
    // took from its loop before it could park does.
    std::optional<httpserver::BlockingScope> blocking;
    if (onThread) blocking.emplace();
    const auto done = db_.Exec("SELECT pg_advisory_xact_lock_shared(7)");
    blocking.reset();
    --inside;
    ++(done ? succeeded : failed);
    if (!done) {
      w.WriteHeader(500);
      return w.Write(done.error().Text());
    }
    w.Write("queried");
  }
  std::atomic<int> inside{0};
  std::atomic<int> succeeded{0};
  std::atomic<int> failed{0};

 private:
  database::Pool& db_;
};

using quarn::testlatch::Eventually;
using quarn::testlatch::WaitingForTheLatch;

TEST(BlockingHandler, CallsWaitingInThePoolHoldUpOnlyTheirOwnConnections) {
  QUARN_FRESH_DATABASE(db);
  auto pool = database::Open(db->URL());
  ASSERT_TRUE(pool) << pool.error().Text();
  // The latch: an exclusive advisory lock, held in a transaction of a pool of the test's own.
  auto latchPool = database::Pool::Create(db->URL(), {.MaxOpen = 1});
  ASSERT_TRUE(latchPool) << latchPool.error().Text();
  auto latch = (*latchPool)->Begin();
  ASSERT_TRUE(latch) << latch.error().Text();
  ASSERT_TRUE(latch->Exec("SELECT pg_advisory_xact_lock(7)"));

  // Five more callers than the pool has connections.
  constexpr int kCallers = 25;
  QueryHandler handler(**pool);
  RunningServer server(handler);
  std::vector<Client> clients;
  for (int i = 0; i < kCallers; ++i) {
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(RequestText("GET", "/query") + RequestText("GET", fmt::format("/after/{}", i))));
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(Eventually([&] {
    const database::PoolStats s = (*pool)->Stats();
    return handler.inside == kCallers && s.InUse == 20 && s.Waits == kCallers - 20;
  })) << "inside "
      << handler.inside << ", in use " << (*pool)->Stats().InUse << ", waits " << (*pool)->Stats().Waits;
  // Twenty statements wait for the lock on the server, each on a connection of the pool.
  EXPECT_TRUE(Eventually([&] { return WaitingForTheLatch(*db) == "20"; }));

  for (int i = 0; i < 3; ++i) {
    auto other = Client::Dial(server.Port());
    ASSERT_TRUE(other);
    const auto a = other->RoundTrip(RequestText("GET", "/health"));
    ASSERT_TRUE(a) << "a connection that needs no database was held up";
    EXPECT_EQ(a->body, "/health");
  }
  EXPECT_EQ(handler.inside, kCallers) << "a call ended before the latch opened";

  latch->Rollback();
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    const auto queried = clients[i].Read(/*head=*/false, 60s);
    ASSERT_TRUE(queried);
    EXPECT_EQ(queried->status, 200) << queried->body;
    EXPECT_EQ(queried->body, "queried");
    const auto after = clients[i].Read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, fmt::format("/after/{}", i));
  }
  EXPECT_EQ((*pool)->Stats().InUse, 0);
}

// A server destroyed under calls parked in the pool, one in its statement and the others waiting for the one
// connection, ends them all on the destroying thread: the statement's wait fails, and so does every wait of the
// calls that go on from there. Otherwise the waiter that the closed connection's slot went to would connect and
// run its statement on that thread, and here wait there for the latch, which the test opens only after the
// destruction has returned.
TEST(BlockingHandler, AServerDestroyedUnderCallsWaitingInThePoolEndsThemWithoutWaitingOnItsThread) {
  QUARN_FRESH_DATABASE(db);
  auto pool = database::Pool::Create(db->URL(), {.MaxOpen = 1});
  ASSERT_TRUE(pool) << pool.error().Text();
  auto latchPool = database::Pool::Create(db->URL(), {.MaxOpen = 1});
  ASSERT_TRUE(latchPool) << latchPool.error().Text();
  auto latch = (*latchPool)->Begin();
  ASSERT_TRUE(latch) << latch.error().Text();
  ASSERT_TRUE(latch->Exec("SELECT pg_advisory_xact_lock(7)"));

  constexpr int kCallers = 8;
  QueryHandler handler(**pool);
  std::optional<RunningServer> server(std::in_place, handler);
  std::vector<Client> clients;
  for (int i = 0; i < kCallers; ++i) {
    auto c = Client::Dial(server->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(RequestText("GET", "/query")));
    clients.push_back(std::move(*c));
    // The first call's statement waits for the latch before the others wait for its connection, so that it is
    // the first to be ended, and its connection's slot goes to a waiter that the destruction goes on to end.
    if (i == 0) {
      ASSERT_TRUE(Eventually([&] { return WaitingForTheLatch(*db) == "1"; }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return handler.inside == kCallers && (*pool)->Stats().Waits == kCallers - 1; }));

  std::future<void> destroyed = std::async(std::launch::async, [&server] { server.reset(); });
  const bool ended = destroyed.wait_for(30s) == std::future_status::ready;
  latch->Rollback();
  destroyed.wait();
  EXPECT_TRUE(ended) << "the destruction waited for a statement of a call parked on it";
  ASSERT_TRUE(Eventually([&] { return handler.inside == 0; }));
  // A call that the monitor took from its loop before it parked (a thread preempted on a loaded machine looks
  // blocked) waits on a thread of its own, and succeeds once the latch opens.
  EXPECT_GE(handler.failed, kCallers / 2);
  EXPECT_EQ(handler.failed + handler.succeeded, kCallers);
  EXPECT_EQ((*pool)->Stats().InUse, 0);
  // The pool lost nothing: its one connection serves again.
  EXPECT_TRUE((*pool)->Exec("SELECT 1"));
}

// A call that waits on its thread for the connection that a call parked on the same worker holds is not left
// waiting for good once the server is destroyed: the parked call ends with the server, not with the last thread
// still in a call of it (which would be the waiting one), and its connection's slot goes to the waiter.
TEST(BlockingHandler, AServerDestroyedEndsItsParkedCallsBeforeTheCallsLeftOnThreads) {
  QUARN_FRESH_DATABASE(db);
  auto pool = database::Pool::Create(db->URL(), {.MaxOpen = 1});
  ASSERT_TRUE(pool) << pool.error().Text();
  auto latchPool = database::Pool::Create(db->URL(), {.MaxOpen = 1});
  ASSERT_TRUE(latchPool) << latchPool.error().Text();
  auto latch = (*latchPool)->Begin();
  ASSERT_TRUE(latch) << latch.error().Text();
  ASSERT_TRUE(latch->Exec("SELECT pg_advisory_xact_lock(7)"));

  QueryHandler handler(**pool);
  std::optional<RunningServer> server(std::in_place, handler);
  auto parked = Client::Dial(server->Port());
  auto onThread = Client::Dial(server->Port());
  ASSERT_TRUE(parked && onThread);
  ASSERT_TRUE(parked->Send(RequestText("GET", "/query")));
  ASSERT_TRUE(Eventually([&] { return WaitingForTheLatch(*db) == "1"; }));
  ASSERT_TRUE(onThread->Send(RequestText("GET", "/query-on-thread")));
  ASSERT_TRUE(Eventually([&] { return handler.inside == 2 && (*pool)->Stats().Waits == 1; }));

  server.reset();
  latch->Rollback();
  ASSERT_TRUE(Eventually([&] { return handler.inside == 0; })) << "a call was left waiting for a parked one";
  // The parked call fails with the server (unless the monitor took it from its loop before it parked, as on a
  // loaded machine, and it waited on its thread too); the one on its thread gets the connection's slot.
  EXPECT_LE(handler.failed, 1);
  EXPECT_GE(handler.succeeded, 1);
  EXPECT_EQ(handler.failed + handler.succeeded, 2);
  EXPECT_EQ((*pool)->Stats().InUse, 0);
}

}  // namespace
