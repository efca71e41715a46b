// Faults around the service binary: its database going away in the middle of a migration, refusing it or
// never answering at start, its descriptors running out under more clients than it may hold, and clients
// that are slow on purpose. The real binary, a real PostgreSQL and real loopback sockets throughout.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/pool.h"
#include "internal/pgtest/pgtest.h"
#include "tests/harness.h"

namespace {

namespace harness = quarn::harness;
namespace pgtest = quarn::pgtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealth = R"({"status":"ok"})";

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = harness::ServiceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

std::string getHealth(harness::Conn& c, std::chrono::milliseconds timeout = 10s) {
  if (!c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "<send failed>";
  const auto answer = c.ReadAnswer(timeout);
  return answer ? std::string(harness::BodyOf(*answer)) : "<no answer>";
}

// The CPU time that process pid has used so far; zero when it cannot be read.
Clock::duration cpuTime(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold blanks: the fields are counted from its end.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return {};
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!fields || ticks <= 0) return {};
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(utime + stime) / static_cast<double>(ticks)));
}

// Waits until process pid has used less than a tenth of a CPU over a quarter of a second: the work it was
// given is done. False when that has not happened within timeout.
bool waitUntilIdle(pid_t pid, std::chrono::seconds timeout) {
  constexpr auto kWindow = 250ms;
  const Clock::time_point deadline = Clock::now() + timeout;
  Clock::duration before = cpuTime(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(kWindow);
    const Clock::duration now = cpuTime(pid);
    if (now - before < kWindow / 10) return true;
    before = now;
  }
  return false;
}

// The migration stalls in its third statement while a marker table exists, so that the test can stop the
// database right there; without the marker it runs straight through.
constexpr std::string_view kStallingMigration =
    "-- +goose Up\n"
    "CREATE TABLE part_one (x int);\n"
    "INSERT INTO part_one VALUES (1);\n"
    "SELECT pg_sleep(60) WHERE to_regclass('public.stall_marker') IS NOT NULL;\n"
    "CREATE TABLE part_two (x int);\n"
    "-- +goose Down\n"
    "DROP TABLE part_two;\n";

TEST_F(Faults, ADatabaseStoppedDuringAMigrationLeavesNothingOfItAndTheNextStartAppliesItWhole) {
  for (const std::string mode : {"fast", "immediate"}) {
    SCOPED_TRACE("stop mode " + mode);
    auto cluster = harness::Cluster::Create();
    ASSERT_NE(cluster, nullptr);
    harness::TempDir migrations;
    migrations.Write("001_first.sql", "-- +goose Up\nCREATE TABLE first (x int);\n");
    migrations.Write("002_interrupted.sql", kStallingMigration);
    ASSERT_EQ(cluster->Query("CREATE TABLE stall_marker ()"), "");

    {
      harness::Service svc(harness::ServiceEnv(cluster->URL(), harness::FreePort()), migrations.Path());
      // Wait until the migration's transaction is inside its stalling statement.
      const auto deadline = Clock::now() + 60s;
      while (cluster->Query("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' AND "
                            "pid <> pg_backend_pid()") != "1") {
        ASSERT_LT(Clock::now(), deadline) << svc.Stderr();
        ASSERT_FALSE(svc.Wait(0ms)) << svc.Stderr();
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(cluster->Stop(mode));
      EXPECT_EQ(svc.Wait(30s), 1) << svc.Stderr();
      const auto messages = svc.Messages();
      ASSERT_FALSE(messages.empty());
      EXPECT_TRUE(messages.back().starts_with("Running migrations: executing migration 002: "))
          << harness::Joined(messages);
      EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.starts_with("Running"); }),
                1);
    }

    ASSERT_TRUE(cluster->Start());
    // Nothing of the interrupted migration, and no record of it; the one before it stays.
    EXPECT_EQ(cluster->Query("SELECT to_regclass('part_one') IS NULL AND to_regclass('first') IS NOT NULL"), "t");
    EXPECT_EQ(cluster->Query("SELECT string_agg(version, ',' ORDER BY version) FROM schema_migrations"), "001");

    ASSERT_EQ(cluster->Query("DROP TABLE stall_marker"), "");
    harness::Service again(harness::ServiceEnv(cluster->URL(), harness::FreePort()), migrations.Path());
    ASSERT_TRUE(again.WaitForMessage("Starting server on")) << again.Stderr();
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(30s), 0) << again.Stderr();
    const auto messages = again.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Applied migration 002: interrupted"), messages.end())
        << harness::Joined(messages);
    // From its first statement: part_one holds the one row of this run, and the later statements ran too.
    EXPECT_EQ(cluster->Query("SELECT count(*) FROM part_one"), "1");
    EXPECT_EQ(cluster->Query("SELECT to_regclass('part_two') IS NOT NULL"), "t");
    EXPECT_EQ(cluster->Query("SELECT string_agg(version, ',' ORDER BY version) FROM schema_migrations"), "001,002");
  }
}

// A database restart between two calls breaks the pool's idle connection; the second call gets a fresh one
// instead of failing on the old.
TEST(PoolFaults, ACallAfterADatabaseRestartRunsOnAFreshConnection) {
  for (const std::string mode : {"fast", "immediate"}) {
    SCOPED_TRACE("stop mode " + mode);
    auto cluster = harness::Cluster::Create();
    ASSERT_NE(cluster, nullptr);
    auto pool = quarn::database::Pool::Create(cluster->URL(), quarn::database::PoolLimits{});
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    auto before = (*pool)->QueryInt64("SELECT pg_backend_pid()", {});
    ASSERT_TRUE(before.has_value()) << before.error().Text();
    ASSERT_EQ((*pool)->Stats().Idle, 1);

    ASSERT_TRUE(cluster->Stop(mode));
    ASSERT_TRUE(cluster->Start());
    auto after = (*pool)->QueryInt64("SELECT pg_backend_pid()", {});
    ASSERT_TRUE(after.has_value()) << after.error().Text();
    EXPECT_NE(*after, *before);
    EXPECT_EQ((*pool)->Stats().Open, 1);
  }
}

TEST_F(Faults, ADatabaseThatRefusesOrNeverAnswersEndsTheStartWithStatusOne) {
  // A listener that completes connections (the kernel does, from its backlog) and never says a word.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sin), len), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const int silentPort = ntohs(sin.sin_port);

  QUARN_FRESH_DATABASE(db);
  const std::string role = fmt::format("quarn_fault_{}", ::getpid());
  pgtest::AdminQuery(
      fmt::format("DROP ROLE IF EXISTS {0}; CREATE ROLE {0} LOGIN PASSWORD 'right-password' IN ROLE "
                  "quarn_password_auth",
                  role));
  struct Case {
    std::string name, url, causeHas;
    std::chrono::seconds within;
  };
  const Case kCases[] = {
      {"wrong password",
       fmt::format("postgres://{}:wrong-password@{}:{}/{}?sslmode=disable", role, db->Host(), db->Port(), db->Name()),
       "password authentication failed", 30s},
      // libpq cites the malformed part, password and all; the line shows it redacted.
      {"malformed URL with a password",
       fmt::format("postgres://{}:S3cr%zzetPW@{}:{}/{}?sslmode=disable", role, db->Host(), db->Port(), db->Name()),
       "invalid percent-encoded token: \"xxxxx\"", 30s},
      {"unknown database",
       fmt::format("postgres://postgres@{}:{}/no_such_database?sslmode=disable", db->Host(), db->Port()),
       "does not exist", 30s},
      // libpq's own limit, a whole number of seconds; the start must end within it and a margin for the
      // process's own start.
      {"silent server with connect_timeout",
       fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable&connect_timeout=2", silentPort),
       "timeout", 2s + 8s},
  };
  harness::TempDir migrations;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    harness::Service svc(harness::ServiceEnv(c.url, harness::FreePort()), migrations.Path());
    EXPECT_EQ(svc.Wait(c.within), 1) << svc.Stderr();
    EXPECT_LT(Clock::now() - start, c.within);
    const auto messages = svc.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("Opening database: pinging database: ")) << harness::Joined(messages);
    EXPECT_NE(svc.Stderr().find(c.causeHas), std::string::npos) << svc.Stderr();
    EXPECT_EQ(svc.Stderr().find("Starting server on"), std::string::npos) << svc.Stderr();
    for (const char* secret : {"wrong-password", "S3cr"}) EXPECT_EQ(svc.Stderr().find(secret), std::string::npos);
  }
  pgtest::AdminQuery(fmt::format("DROP ROLE {}", role));
  ::close(silent);
}

TEST_F(Faults, RunningOutOfDescriptorsPausesAcceptingKeepsServingAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checks that come with this build probe memory through a pipe before they trust an
  // object's dynamic type; with no descriptor left the probe fails and they report errors the program does
  // not have. The other builds run this test.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own, which this test takes away";
#endif
  QUARN_FRESH_DATABASE(db);
  harness::TempDir migrations;
  const std::string port = harness::FreePort();
  harness::Service svc(harness::ServiceEnv(db->URL(), port), migrations.Path());
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
  // The start line comes before the workers exist; an answer comes after. Counted before that, the limit would
  // leave no room at all on a slow machine.
  harness::Conn first = harness::Conn::Dial(port);
  ASSERT_EQ(getHealth(first), kHealth);
  // Room for a few connections beyond what the process holds once it serves (its worker threads' event
  // descriptors among them, which vary with the machine).
  constexpr int kRoom = 8;
  const rlimit limit{static_cast<rlim_t>(svc.OpenDescriptors() + kRoom),
                     static_cast<rlim_t>(svc.OpenDescriptors() + kRoom)};
  ASSERT_EQ(::prlimit(svc.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  // Three times as many clients as there is room for; the kernel completes the connections that the
  // service cannot accept, and they wait in the listen backlog.
  std::vector<harness::Conn> conns;
  for (int i = 0; i < 3 * kRoom; ++i) {
    conns.push_back(harness::Conn::Dial(port));
    ASSERT_TRUE(conns.back().Valid());
  }
  ASSERT_TRUE(svc.WaitForMessage("http: Accept error: ", 30s)) << svc.Stderr();
  // The connections it did accept go on being served while it cannot accept more.
  int served = 0;
  for (int i = 0; i < kRoom / 2; ++i) {
    for (int round = 0; round < 3; ++round) served += getHealth(conns[static_cast<std::size_t>(i)], 5s) == kHealth;
  }
  EXPECT_EQ(served, 3 * (kRoom / 2));
  const auto pauses = svc.Messages();
  for (const auto& m : pauses) {
    if (m.starts_with("http: Accept error: ")) {
      EXPECT_NE(m.find("; retrying in "), std::string::npos) << m;
    }
  }

  // Descriptors freed: the waiting clients are taken in and answered, each of them.
  conns.erase(conns.begin(), conns.begin() + kRoom);
  int recovered = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    recovered += getHealth(conns[i], 30s) == kHealth;
    if (i % (kRoom / 2) == kRoom / 2 - 1) {
      // Keep the number open within the room: let these go before asking the next ones.
      for (std::size_t j = i + 1 - kRoom / 2; j <= i; ++j) conns[j] = harness::Conn();
    }
  }
  EXPECT_EQ(recovered, static_cast<int>(conns.size()));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(30s), 0) << svc.Stderr();
}

TEST_F(Faults, SlowClientsDoNotHoldUpTheOthers) {
  QUARN_FRESH_DATABASE(db);
  harness::TempDir migrations;
  const std::string port = harness::FreePort();
  harness::Service svc(harness::ServiceEnv(db->URL(), port), migrations.Path());
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();

  constexpr int kEach = 40;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<harness::Conn> halfSent, neverRead, trickling;
  // More answers than the kernel buffers between the service and a client that never reads can hold (the
  // service's send buffer grows to tcp_wmem's 4 MB at most; an unread receive buffer stays at its start,
  // 128 KiB): about 4.9 MB of them.
  std::string pipeline;
  for (int r = 0; r < 40000; ++r) pipeline += request;
  for (int i = 0; i < kEach; ++i) {
    halfSent.push_back(harness::Conn::Dial(port));
    ASSERT_TRUE(halfSent.back().Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "));
    // Pipelined requests whose answers are never read, as many as the socket takes: the service's answers
    // fill the buffers towards this client until the service must stop writing to it.
    neverRead.push_back(harness::Conn::Dial(port));
    ASSERT_GT(neverRead.back().SendWithoutWaiting(pipeline), 0u);
    trickling.push_back(harness::Conn::Dial(port));
  }
  // What the service can answer of the pipelines takes it seconds in the sanitizer builds on two cores, and
  // clients beside that work wait for their share of the CPU, which is a matter of speed, measured by the
  // benchmarks. What is measured here is whether connections that are stuck hold up the others: once the
  // service has answered what the never-reading clients' buffers take, it has nothing left to do for them.
  ASSERT_TRUE(waitUntilIdle(svc.Pid(), 120s)) << "the service kept busy with the pipelines";
  // A byte a second on every trickling connection, for as long as the others are being measured.
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    std::size_t at = 0;
    while (!done && at < request.size()) {
      for (auto& c : trickling) c.Send(request.substr(at, 1));
      ++at;
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(10ms);
    }
  });

  // Meanwhile ordinary clients, on kept and on new connections, get every answer promptly.
  int answered = 0;
  Clock::duration slowest{};
  for (int round = 0; round < 20; ++round) {
    harness::Conn c = harness::Conn::Dial(port);
    for (int i = 0; i < 25; ++i) {
      const auto start = Clock::now();
      answered += getHealth(c, 5s) == kHealth;
      slowest = std::max(slowest, Clock::now() - start);
    }
  }
  done = true;
  trickler.join();
  EXPECT_EQ(answered, 500);
  // Generous, for the sanitizer builds: what it rules out is a client waiting behind a slow one.
  EXPECT_LT(slowest, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  svc.Signal(SIGTERM);
  // The half-sent and never-read connections are active: they may hold the stop up to its limit, no longer.
  EXPECT_EQ(svc.Wait(30s), 0) << svc.Stderr();
}

}  // namespace
