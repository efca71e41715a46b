// The service behind PgBouncer in transaction pooling mode, as deployments with many replicas run it: the
// real binary, a real PgBouncer in front of the test server, and a pool of one server connection per
// database, so that every client of the database, the service and the test's probe alike, runs its
// transactions on the same server session.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/pool.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/pgtest/pgtest.h"
#include "tests/harness.h"

namespace {

namespace database = quarn::database;
namespace harness = quarn::harness;
namespace pgtest = quarn::pgtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string findPgBouncer() {
  for (const char* path : {"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer", "/usr/local/bin/pgbouncer"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// A PgBouncer of the test's own on a free loopback port, in front of the test server: every database there
// under its own name, trust authentication for the superuser "postgres", transaction pooling and one server
// connection per database and user. Stopped at destruction.
class Bouncer {
 public:
  static std::unique_ptr<Bouncer> Start(const pgtest::TestDatabase& db) {
    std::unique_ptr<Bouncer> b(new Bouncer());
    if (findPgBouncer().empty()) {
      ADD_FAILURE() << "no pgbouncer binary (scripts/test installs the pgbouncer package)";
      return nullptr;
    }
    b->dir_.Write("userlist.txt", "\"postgres\" \"\"\n");
    // A port free now may be taken before PgBouncer binds it, which then exits at once; a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
      b->port_ = harness::FreePort();
      switch (b->launch(db)) {
        case Launch::kReady:
          return b;
        case Launch::kExited:
          continue;
        case Launch::kFailed:
          return nullptr;
      }
    }
    ADD_FAILURE() << "PgBouncer did not start: " << b->Log();
    return nullptr;
  }

  ~Bouncer() {
    if (pid_ <= 0) return;
    // An immediate shutdown in PgBouncer 1.18; SIGKILL if it takes too long.
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  Bouncer(const Bouncer&) = delete;
  Bouncer& operator=(const Bouncer&) = delete;

  std::string URL(const std::string& database) const {
    return fmt::format("postgres://postgres@127.0.0.1:{}/{}?sslmode=disable", port_, database);
  }
  std::string Log() const {
    std::ifstream in(dir_.Path() + "/pgbouncer.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  enum class Launch { kReady, kExited, kFailed };
  Bouncer() = default;

  Launch launch(const pgtest::TestDatabase& db) {
    dir_.Write("pgbouncer.ini", fmt::format(R"([databases]
* = host={} port={}

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {}
unix_socket_dir =
auth_type = trust
auth_file = {}/userlist.txt
pool_mode = transaction
default_pool_size = 1
min_pool_size = 0
reserve_pool_size = 0
max_client_conn = 200
)",
                                            db.Host(), db.Port(), port_, dir_.Path()));
    // PgBouncer refuses to run as root, and switches to another user itself when told.
    std::vector<std::string> args = {findPgBouncer()};
    if (::geteuid() == 0) args.insert(args.end(), {"-u", "postgres"});
    args.push_back(dir_.Path() + "/pgbouncer.ini");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string logPath = dir_.Path() + "/pgbouncer.log";
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(devNull, 0);
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(logFd);
    ::close(devNull);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      return Launch::kFailed;
    }
    // Ready once a client gets through it to the database.
    const auto deadline = Clock::now() + 30s;
    while (harness::QueryRow(URL(db.Name()), "SELECT 1") != "1") {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return Launch::kExited;
      }
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "PgBouncer did not let a client through within 30 s: " << Log();
        return Launch::kFailed;
      }
      std::this_thread::sleep_for(20ms);
    }
    return Launch::kReady;
  }

  harness::TempDir dir_;
  std::string port_;
  pid_t pid_ = -1;
};

class BehindPgBouncer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = harness::ServiceSkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (findPgBouncer().empty() && std::getenv("QUARN_TEST_REQUIRE_DATABASE") == nullptr) {
      GTEST_SKIP() << "pgbouncer is not installed; scripts/test installs it";
    }
  }
};

// Starts the service, checks that it answers /health, runs whileServing, stops the service with SIGTERM and
// checks the lines from the handler's on; returns the lines before those.
std::vector<std::string> serveOnce(
    const std::string& url, const harness::TempDir& migrations, const std::function<void()>& whileServing = [] {}) {
  const std::string port = harness::FreePort();
  harness::Service svc(harness::ServiceEnv(url, port), migrations.Path());
  if (!svc.WaitForMessage("Starting server on")) {
    ADD_FAILURE() << "the service did not start: " << svc.Stderr();
    return svc.Messages();
  }
  harness::Conn c = harness::Conn::Dial(port);
  EXPECT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto answer = c.ReadAnswer();
  EXPECT_TRUE(answer && harness::StatusOf(*answer) == 200) << answer.value_or("<no answer>") << svc.Stderr();
  whileServing();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(30s), 0) << svc.Stderr();
  std::vector<std::string> messages = svc.Messages();
  const std::vector<std::string> tail = {"Handler routes registered", "Starting server on 127.0.0.1:" + port,
                                         "Shutting down gracefully...", "Server stopped"};
  if (messages.size() < tail.size() || !std::equal(tail.begin(), tail.end(), messages.end() - 4)) {
    ADD_FAILURE() << "the start and stop lines are missing: " << harness::Joined(messages);
    return messages;
  }
  messages.resize(messages.size() - tail.size());
  return messages;
}

TEST_F(BehindPgBouncer, MigrationsApplyAndAreRecordedOnceAndTheServiceServes) {
  QUARN_FRESH_DATABASE(db);
  auto bouncer = Bouncer::Start(*db);
  ASSERT_NE(bouncer, nullptr);
  harness::TempDir migrations;
  // Several statements and a dollar-quoted body in one migration; a second one that uses what the first made.
  migrations.Write("001_users.sql",
                   "-- +goose Up\n"
                   "CREATE TABLE users (id bigserial PRIMARY KEY, email text NOT NULL UNIQUE);\n"
                   "CREATE FUNCTION user_count() RETURNS bigint LANGUAGE sql AS $$ SELECT count(*) FROM users $$;\n"
                   "-- +goose Down\n"
                   "DROP TABLE users;\n");
  migrations.Write("002_seed.sql", "-- +goose Up\nINSERT INTO users (email) VALUES ('admin@example.com');\n");

  EXPECT_EQ(serveOnce(bouncer->URL(db->Name()), migrations),
            (std::vector<std::string>{"Database connection opened successfully", "Found 2 migration(s), running up...",
                                      "Applied migration 001: users", "Applied migration 002: seed",
                                      "Migrations completed successfully"}))
      << bouncer->Log();
  EXPECT_EQ(db->Query("SELECT string_agg(version || ':' || description, ',' ORDER BY version) FROM schema_migrations"),
            "001:users,002:seed");
  EXPECT_EQ(db->Query("SELECT user_count()"), "1");

  EXPECT_EQ(serveOnce(bouncer->URL(db->Name()), migrations),
            (std::vector<std::string>{"Database connection opened successfully", "Found 2 migration(s), running up...",
                                      "Migration 001 already applied, skipping",
                                      "Migration 002 already applied, skipping", "Migrations completed successfully"}))
      << bouncer->Log();
  EXPECT_EQ(db->Query("SELECT count(*) FROM schema_migrations"), "2");
  EXPECT_EQ(db->Query("SELECT user_count()"), "1");
}

TEST_F(BehindPgBouncer, AMigrationLeavesNoSessionStateOnTheSharedServerConnection) {
  // Each migration notes the server process it ran on, then sets one kind of session state. While the service
  // serves, a second client of the same PgBouncer, which then gets the same server connection, looks for it.
  const std::string role = fmt::format("quarn_pooler_{}", ::getpid());
  pgtest::AdminQuery(fmt::format("DROP ROLE IF EXISTS {0}; CREATE ROLE {0}", role));
  struct Case {
    std::string name, sets, probe, clean;
  };
  const Case kCases[] = {
      {"SET search_path", "CREATE SCHEMA app; SET search_path TO app, public;", "current_setting('search_path')",
       "\"$user\", public"},
      {"SET statement_timeout", "SET statement_timeout = 200;", "current_setting('statement_timeout')", "0"},
      {"set_config", "SELECT set_config('work_mem', '1MB', false);", "current_setting('work_mem')", "4MB"},
      {"SET ROLE", fmt::format("SET ROLE {};", role), "current_user", "postgres"},
      {"SET SESSION AUTHORIZATION", fmt::format("SET SESSION AUTHORIZATION {};", role), "session_user", "postgres"},
      {"session advisory lock", "SELECT pg_advisory_lock(42);",
       "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid())", "0"},
      {"temporary table", "CREATE TEMP TABLE scratch (x int);", "to_regclass('pg_temp.scratch') IS NULL", "t"},
      {"prepared statement", "PREPARE leaked AS SELECT 1;", "(SELECT count(*) FROM pg_prepared_statements)", "0"},
      {"cursor WITH HOLD", "DECLARE leaked CURSOR WITH HOLD FOR SELECT 1;", "(SELECT count(*) FROM pg_cursors)", "0"},
      {"LISTEN", "LISTEN leaked;", "(SELECT count(*) FROM pg_listening_channels())", "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    auto bouncer = Bouncer::Start(*db);
    ASSERT_NE(bouncer, nullptr);
    harness::TempDir migrations;
    migrations.Write("001_state.sql",
                     "-- +goose Up\n"
                     "CREATE TABLE migration_backend AS SELECT pg_backend_pid() AS pid;\n" +
                         c.sets + "\n");
    std::string probed;
    const auto messages = serveOnce(bouncer->URL(db->Name()), migrations, [&] {
      // One statement, so that both columns come from one server connection.
      probed =
          harness::QueryRow(bouncer->URL(db->Name()),
                            fmt::format("SELECT (SELECT pid FROM migration_backend) = pg_backend_pid(), {}", c.probe));
    });
    EXPECT_EQ(db->Query("SELECT version FROM schema_migrations"), "001") << harness::Joined(messages);
    // "t" first: the probe ran on the migration's server connection, so what it finds is what the migration left.
    EXPECT_EQ(probed, "t|" + c.clean) << harness::Joined(messages);
  }
  pgtest::AdminQuery(fmt::format("DROP ROLE {}", role));
}

TEST_F(BehindPgBouncer, AFailingMigrationLeavesNoSessionStateOnTheSharedServerConnection) {
  // What outlives a rollback, set before the statement that fails. Closing its connection does not end the
  // server session behind PgBouncer, which hands that session to its next client.
  struct Case {
    std::string name, sets, probe, clean;
  };
  const Case kCases[] = {
      // Of this session only: tests beside this one hold advisory locks of their own in the same cluster.
      {"session advisory lock", "SELECT pg_advisory_lock(42);",
       "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid())", "0"},
      {"prepared statement", "PREPARE leaked AS SELECT 1;", "(SELECT count(*) FROM pg_prepared_statements)", "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    auto bouncer = Bouncer::Start(*db);
    ASSERT_NE(bouncer, nullptr);
    harness::TempDir migrations;
    migrations.Write("001_fails.sql", "-- +goose Up\n" + c.sets + "\nSELECT 1/0;\n");
    harness::Service svc(harness::ServiceEnv(bouncer->URL(db->Name()), harness::FreePort()), migrations.Path());
    ASSERT_EQ(svc.Wait(30s), 1) << svc.Stderr();
    // The first column: the pool's one server connection is the only session of the database, the probe's own.
    EXPECT_EQ(harness::QueryRow(
                  bouncer->URL(db->Name()),
                  fmt::format("SELECT (SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()), {}",
                              c.probe)),
              "1|" + c.clean)
        << svc.Stderr();
  }
}

// The pool's own calls, without the service, so that no mount namespace is needed.
TEST(PoolBehindPgBouncer, ParameterisedQueriesTransactionsAndCancelsWorkOnTheSharedServerConnection) {
  if (findPgBouncer().empty() && std::getenv("QUARN_TEST_REQUIRE_DATABASE") == nullptr) {
    GTEST_SKIP() << "pgbouncer is not installed; scripts/test installs it";
  }
  QUARN_FRESH_DATABASE(db);
  auto bouncer = Bouncer::Start(*db);
  ASSERT_NE(bouncer, nullptr);
  auto pool = database::Open(bouncer->URL(db->Name()));
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  database::Pool& p = **pool;
  ASSERT_TRUE(p.Exec("CREATE TABLE tenants (id bigserial PRIMARY KEY, name text UNIQUE NOT NULL)").has_value());

  // Several pool connections at once, each statement on whichever client PgBouncer gives the one server
  // connection to: a named prepared statement would be missing on it, or already there from another client.
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&p, &wrong, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = fmt::format("tenant {}-{}", t, i);
        auto made = p.QueryRow("INSERT INTO tenants (name) VALUES ($1) RETURNING id, name", {name});
        auto read = made ? p.QueryRow("SELECT name, $2::int FROM tenants WHERE id = $1", {*made->Int64(0), i})
                         : std::move(made);
        if (!read || read->Text(0).value_or("") != name || read->Int64(1).value_or(-1) != i) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_GT(p.Stats().Open, 1) << "the calls did not overlap";
  EXPECT_EQ(db->Query("SELECT count(*) FROM tenants"), std::to_string(kThreads * kRounds));

  // A transaction keeps its server connection from BEGIN to COMMIT; a unique violation is recognised.
  const quarn::errors::Result<> dup = p.InTransaction([](database::Transaction& tx) -> quarn::errors::Result<> {
    if (auto made = tx.Query("INSERT INTO tenants (name) VALUES ($1)", {"fresh"}); !made) {
      return std::unexpected(made.error());
    }
    if (auto again = tx.Query("INSERT INTO tenants (name) VALUES ($1)", {"tenant 0-0"}); !again) {
      return std::unexpected(again.error());
    }
    return {};
  });
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(database::SqlState(dup.error()), database::kUniqueViolation) << dup.error().Text();
  EXPECT_EQ(db->Query("SELECT count(*) FROM tenants WHERE name = 'fresh'"), "0");

  // The cancel request goes through PgBouncer to the statement's server connection, and the next calls work.
  auto slow = p.Query(Clock::now() + 200ms, "SELECT pg_sleep($1::float8)", {30});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(database::DeadlineExceeded())) << slow.error().Text();
  EXPECT_EQ(db->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query LIKE "
                      "'SELECT pg_sleep(%' AND state = 'active'"),
            "0");
  auto after = p.QueryRow("SELECT count(*) FROM tenants WHERE name LIKE $1", {"tenant 1-%"});
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(after->Int64(0).value_or(-1), kRounds);
  EXPECT_EQ(db->Query("SELECT count(*) FROM pg_prepared_statements"), "0");
}

// GET /?x=V&lock=1 answers V through a statement with a 20 s limit, behind the test's advisory lock 7 with lock=1.
class EchoHandler final : public quarn::httpserver::Handler {
 public:
  explicit EchoHandler(database::Pool& db) : db_(db) {}
  void ServeHTTP(quarn::httpserver::Response& w, const quarn::httpserver::Request& r) override {
    const char* sql =
        r.QueryValue("lock") == "1" ? "SELECT $1::text FROM pg_advisory_xact_lock_shared(7)" : "SELECT $1::text";
    const auto row = db_.QueryRow(Clock::now() + 20s, sql, {r.QueryValue("x")});
    if (!row) {
      w.WriteHeader(500);
      return w.Write(row.error().Text());
    }
    w.Write(*row->Text(0));
  }

 private:
  database::Pool& db_;
};

// Statements of one worker pipelined on one client connection of PgBouncer, which hands its server connection
// on at every transaction's end: each caller still gets its own result, and the connection stays usable.
TEST(PoolBehindPgBouncer, PipelinedStatementsEachGetTheirOwnResult) {
  if (findPgBouncer().empty() && std::getenv("QUARN_TEST_REQUIRE_DATABASE") == nullptr) {
    GTEST_SKIP() << "pgbouncer is not installed; scripts/test installs it";
  }
  QUARN_FRESH_DATABASE(db);
  auto bouncer = Bouncer::Start(*db);
  ASSERT_NE(bouncer, nullptr);
  auto pool = database::Open(bouncer->URL(db->Name()), {.MaxPipelined = 8});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  auto latchPool = database::Pool::Create(db->URL(), {.MaxOpen = 1});
  ASSERT_TRUE(latchPool);
  auto latch = (*latchPool)->Begin();
  ASSERT_TRUE(latch);
  ASSERT_TRUE(latch->Exec("SELECT pg_advisory_xact_lock(7)"));
  const quarn::httpserver::testing::OneCPU oneWorker;
  EchoHandler handler(**pool);
  quarn::httpserver::testing::RunningServer server(handler);

  std::vector<quarn::httpserver::testing::Client> clients;
  for (int i = 0; i < 6; ++i) {
    auto c = quarn::httpserver::testing::Client::Dial(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(quarn::httpserver::testing::RequestText("GET", fmt::format("/?x=c{}&lock={}", i, i == 0))));
    clients.push_back(std::move(*c));
    if (i == 0) std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(300ms);
  latch->Rollback();
  for (int i = 0; i < 6; ++i) {
    const auto answer = clients[i].Read(false, 30s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, fmt::format("c{}", i));
  }
  auto after = (*pool)->QueryRow("SELECT $1::text", {"after"});
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(*after->Text(0), "after");
}

}  // namespace
