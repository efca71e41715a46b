// End-to-end tests of the tenants example: the built program, a real PostgreSQL and real loopback sockets,
// with the example's own migrations at the absolute path it reads (a private mount namespace, hence root).
//
// What the tests send reaches the routes only as far as the server hands it on. Which parts it hands on (the
// query, the header fields, the body) is found out once, with a server of this very build in this process; a
// test that needs a part the server does not hand on yet says so and skips, and runs unchanged once it does.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/pgtest/pgtest.h"
#include "tests/harness.h"

namespace {

namespace harness = quarn::harness;
namespace httpserver = quarn::httpserver;
namespace pgtest = quarn::pgtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the server hands a handler besides the method and the path.
struct Handed {
  bool query = false;
  bool headers = false;
  bool body = false;
};

// Echoes the parts of the request it was given, and asks for a body as a route with a body limit does.
class Probe final : public httpserver::Handler {
 public:
  void ServeHTTP(httpserver::Response& w, const httpserver::Request& r) override {
    w.Write(fmt::format("{}\n{}\n{}", r.QueryValue("q"), r.Header("X-Probe"), r.Body()));
  }
  std::optional<std::size_t> BodyLimit(const httpserver::Request&) const override { return 64; }
};

const Handed& handed() {
  static const Handed h = [] {
    Probe probe;
    httpserver::testing::RunningServer server(probe);
    auto client = httpserver::testing::Client::Dial(server.Port());
    Handed out;
    if (!client) return out;
    const auto answer = client->RoundTrip(
        "POST /probe?q=query HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: header\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_TRUE(answer) << "the probe got no answer";
    if (answer) {
      out.query = answer->body.starts_with("query\n");
      out.headers = answer->body.find("\nheader\n") != std::string::npos;
      out.body = answer->body.ends_with("\nbody");
    }
    return out;
  }();
  return h;
}

constexpr std::string_view kNoQuery =
    "pending: the server does not hand handlers the request's query yet (a probe server got none)";
constexpr std::string_view kNoBody =
    "pending: the server does not hand handlers the request's header fields and body yet, it throws bodies away "
    "unread (a probe server got none)";

// A field's value in an answer's header block (letter case ignored), or nullopt.
std::optional<std::string> fieldOf(std::string_view answer, std::string_view name) {
  const std::string_view head = answer.substr(0, answer.find("\r\n\r\n"));
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, end == std::string_view::npos ? end : end - at - 2);
    const std::size_t colon = line.find(':');
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

// The error message of an answer that is {"error":"..."} in JSON, or a note saying what it is instead.
std::string errorOf(std::string_view answer) {
  if (fieldOf(answer, "Content-Type") != "application/json") return "<not JSON: " + std::string(answer) + ">";
  boost::json::error_code ec;
  const std::string_view body = harness::BodyOf(answer);
  const boost::json::value v = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  if (ec || !v.is_object() || !v.get_object().contains("error") || !v.get_object().at("error").is_string()) {
    return "<no error document: " + std::string(body) + ">";
  }
  return std::string(v.get_object().at("error").get_string());
}

std::string jsonString(std::string_view text) { return boost::json::serialize(boost::json::string_view(text)); }

// A string literal for SQL, for the seeding done beside the program.
std::string sqlLiteral(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// One request on the connection and its answer, "" when none arrives in time.
std::string roundTrip(harness::Conn& c, std::string_view method, std::string_view target, std::string_view extra = "",
                      std::string_view body = "") {
  const std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}{}\r\n{}", method, target, extra,
                  body.empty() && method != "POST" ? "" : fmt::format("Content-Length: {}\r\n", body.size()), body);
  if (!c.Send(request)) return "";
  return c.ReadAnswer(30s, method == "HEAD").value_or("");
}

class TenantsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = harness::ServiceSkipReason(); !why.empty()) GTEST_SKIP() << why;
  }

  // Starts the program on a database of its own and waits until it serves.
  void start() {
    db_ = pgtest::FreshDatabase();
    if (db_ == nullptr) GTEST_SKIP() << pgtest::kSkipMessage;
    port_ = harness::FreePort();
    program_ = std::make_unique<harness::Service>(harness::ServiceEnv(db_->URL(), port_), QUARN_TENANTS_MIGRATIONS);
    ASSERT_TRUE(program_->WaitForMessage("Starting server on")) << program_->Stderr();
    conn_ = harness::Conn::Dial(port_);
    ASSERT_TRUE(conn_.Valid());
  }

  // Inserts a tenant beside the program and returns its id.
  std::int64_t seed(std::string_view name) {
    const std::string id = db_->Query("INSERT INTO tenants (name) VALUES (" + sqlLiteral(name) + ") RETURNING id");
    return std::stoll(id);
  }

  std::unique_ptr<pgtest::TestDatabase> db_;
  std::string port_;
  std::unique_ptr<harness::Service> program_;
  harness::Conn conn_;
};

TEST_F(TenantsProgram, StartsWithItsMigrationsServesAndStopsAsTheServiceDoes) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_EQ(roundTrip(conn_, "GET", "/health").ends_with("\r\n\r\n{\"status\":\"ok\"}"), true);
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(30s), 0) << program_->Stderr();
  const std::vector<std::string> kLines = {
      "Database connection opened successfully",
      "Found 1 migration(s), running up...",
      "Applied migration 001: create",
      "Migrations completed successfully",
      "Handler routes registered",
      "Starting server on 127.0.0.1:" + port_,
      "Shutting down gracefully...",
      "Server stopped",
  };
  EXPECT_EQ(program_->Messages(), kLines) << program_->Stderr();
  EXPECT_EQ(db_->Query("SELECT string_agg(version, ',') FROM schema_migrations"), "001");

  // Started again on the same database, it skips its applied migration and serves what is stored.
  const std::int64_t id = seed("kept");
  harness::Service again(harness::ServiceEnv(db_->URL(), port_), QUARN_TENANTS_MIGRATIONS);
  ASSERT_TRUE(again.WaitForMessage("Starting server on")) << again.Stderr();
  harness::Conn c = harness::Conn::Dial(port_);
  EXPECT_EQ(harness::BodyOf(roundTrip(c, "GET", fmt::format("/api/v1/tenants/{}", id))),
            fmt::format(R"({{"id":{},"name":"kept"}})", id));
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(30s), 0) << again.Stderr();
  const auto messages = again.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Migration 001 already applied, skipping"), messages.end())
      << again.Stderr();
}

TEST_F(TenantsProgram, ReadsListsAndDeletesTenantsOverOneKeptConnection) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  const std::vector<std::string> kNames = {
      "acme",
      R"(quote " backslash \ \u0041)",
      "controls " + controls,
      "emoji \xf0\x9f\x98\x80 \xe6\x9d\xb1",
  };
  std::vector<std::int64_t> ids;
  for (const std::string& name : kNames) ids.push_back(seed(name));

  for (std::size_t i = 0; i < kNames.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(kNames[i]));
    const std::string path = fmt::format("/api/v1/tenants/{}", ids[i]);
    const std::string got = roundTrip(conn_, "GET", path);
    EXPECT_EQ(harness::StatusOf(got), 200) << got;
    EXPECT_EQ(fieldOf(got, "Content-Type"), "application/json");
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(std::string(harness::BodyOf(got)), ec);
    ASSERT_FALSE(ec) << got;
    EXPECT_EQ(v.at("id").as_int64(), ids[i]);
    EXPECT_EQ(v.at("name").as_string(), kNames[i]);
    const std::string head = roundTrip(conn_, "HEAD", path);
    EXPECT_EQ(harness::StatusOf(head), 200) << head;
    EXPECT_EQ(harness::BodyOf(head), "");
  }

  // The list without a query: every tenant, in id order.
  std::string expected = R"({"tenants":[)";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    expected += fmt::format(R"({}{{"id":{},"name":{}}})", i == 0 ? "" : ",", ids[i], jsonString(kNames[i]));
  }
  expected += "]}";
  const std::string listed = roundTrip(conn_, "GET", "/api/v1/tenants");
  EXPECT_EQ(harness::StatusOf(listed), 200) << listed;
  EXPECT_EQ(harness::BodyOf(listed), expected);

  const std::string first = fmt::format("/api/v1/tenants/{}", ids[0]);
  const std::string deleted = roundTrip(conn_, "DELETE", first);
  EXPECT_EQ(harness::StatusOf(deleted), 204) << deleted;
  EXPECT_EQ(harness::BodyOf(deleted), "");
  for (const std::string_view method : {"GET", "DELETE"}) {
    const std::string gone = roundTrip(conn_, method, first);
    EXPECT_EQ(harness::StatusOf(gone), 404) << gone;
    EXPECT_EQ(errorOf(gone), "tenant not found");
  }
  EXPECT_EQ(db_->Query("SELECT count(*) FROM tenants"), std::to_string(kNames.size() - 1));

  const std::string bad = roundTrip(conn_, "GET", "/api/v1/tenants/-1");
  EXPECT_EQ(harness::StatusOf(bad), 400) << bad;
  EXPECT_EQ(errorOf(bad), "id must be a positive integer");
  const std::string wrongMethod = roundTrip(conn_, "PUT", "/api/v1/tenants/1");
  EXPECT_EQ(harness::StatusOf(wrongMethod), 405) << wrongMethod;
  EXPECT_EQ(fieldOf(wrongMethod, "Allow"), "DELETE, GET, HEAD");
  EXPECT_EQ(errorOf(wrongMethod), "method not allowed");
  const std::string collection = roundTrip(conn_, "PATCH", "/api/v1/tenants");
  EXPECT_EQ(harness::StatusOf(collection), 405) << collection;
  EXPECT_EQ(fieldOf(collection, "Allow"), "GET, HEAD, POST");
  const std::string unknown = roundTrip(conn_, "GET", "/api/v1/tenants/1/more");
  EXPECT_EQ(harness::StatusOf(unknown), 404) << unknown;
  EXPECT_EQ(harness::BodyOf(unknown), "404 page not found\n");
}

TEST_F(TenantsProgram, PagesThroughTheListByLimitAndAfter) {
  if (!handed().query) GTEST_SKIP() << kNoQuery;
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(seed(fmt::format("tenant {}", i)));
  const std::string page = roundTrip(conn_, "GET", fmt::format("/api/v1/tenants?limit=2&after={}", ids[1]));
  EXPECT_EQ(harness::StatusOf(page), 200) << page;
  EXPECT_EQ(
      harness::BodyOf(page),
      fmt::format(R"({{"tenants":[{{"id":{},"name":"tenant 2"}},{{"id":{},"name":"tenant 3"}}]}})", ids[2], ids[3]));
  for (const std::string_view query : {"limit=0", "limit=501", "after=x"}) {
    const std::string bad = roundTrip(conn_, "GET", "/api/v1/tenants?" + std::string(query));
    EXPECT_EQ(harness::StatusOf(bad), 400) << bad;
  }
}

TEST_F(TenantsProgram, CreatesTenantsFromJSONBodies) {
  if (!handed().headers || !handed().body) GTEST_SKIP() << kNoBody;
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string kJSON = "Content-Type: application/json; charset=utf-8\r\n";
  const std::string name = "new \"one\" \\ \x01 \xf0\x9f\x98\x80";
  const std::string created =
      roundTrip(conn_, "POST", "/api/v1/tenants", kJSON, R"({"name":)" + jsonString(name) + "}");
  ASSERT_EQ(harness::StatusOf(created), 201) << created;
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(std::string(harness::BodyOf(created)), ec);
  ASSERT_FALSE(ec) << created;
  EXPECT_EQ(v.at("name").as_string(), name);
  const std::string got = roundTrip(conn_, "GET", fmt::format("/api/v1/tenants/{}", v.at("id").as_int64()));
  EXPECT_EQ(harness::BodyOf(got), harness::BodyOf(created));

  struct Case {
    std::string extra, body;
    int status;
  };
  const Case kCases[] = {
      {kJSON, R"({"name":)" + jsonString(name) + "}", 409},
      {kJSON, R"({"name":"x")", 400},
      {kJSON, R"({"name":""})", 400},
      {"Content-Type: text/plain\r\n", R"({"name":"x"})", 415},
      {"", R"({"name":"x"})", 415},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.extra + c.body);
    const std::string answer = roundTrip(conn_, "POST", "/api/v1/tenants", c.extra, c.body);
    EXPECT_EQ(harness::StatusOf(answer), c.status) << answer;
    EXPECT_EQ(errorOf(answer).starts_with("<"), false) << answer;
  }

  // Asked to wait for a go-ahead, the route that takes a body gives it, and then takes the body.
  ASSERT_TRUE(conn_.Send("POST /api/v1/tenants HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kJSON +
                         "Expect: 100-continue\r\nContent-Length: 16\r\n\r\n"));
  const auto goAhead = conn_.ReadAnswer(30s);
  ASSERT_TRUE(goAhead);
  EXPECT_EQ(harness::StatusOf(*goAhead), 100) << *goAhead;
  ASSERT_TRUE(conn_.Send(R"({"name":"later"})"));
  const auto later = conn_.ReadAnswer(30s);
  ASSERT_TRUE(later);
  EXPECT_EQ(harness::StatusOf(*later), 201) << *later;

  // A body over the limit gets 413, and the connection is closed.
  const std::string tooLarge =
      roundTrip(conn_, "POST", "/api/v1/tenants", kJSON, R"({"name":"big"})" + std::string(64 << 10, ' '));
  EXPECT_EQ(harness::StatusOf(tooLarge), 413) << tooLarge.substr(0, 200);
  EXPECT_EQ(errorOf(tooLarge), "body larger than 65536 bytes");
  EXPECT_TRUE(conn_.WaitClosed(30s));
  EXPECT_EQ(db_->Query("SELECT string_agg(name, ',' ORDER BY id) FROM tenants"), name + ",later");
}

// A cluster of the test's own, which it stops and starts again under the running program.
TEST_F(TenantsProgram, ADatabaseThatGoesAwayIsUnavailableAndServingResumesOnceItIsBack) {
  for (const std::string mode : {"fast", "immediate"}) {
    SCOPED_TRACE("stop mode " + mode);
    auto cluster = harness::Cluster::Create();
    ASSERT_NE(cluster, nullptr);
    const std::string port = harness::FreePort();
    harness::Service program(harness::ServiceEnv(cluster->URL(), port), QUARN_TENANTS_MIGRATIONS);
    ASSERT_TRUE(program.WaitForMessage("Starting server on")) << program.Stderr();
    const std::string id = cluster->Query("INSERT INTO tenants (name) VALUES ('acme') RETURNING id");
    const std::string path = "/api/v1/tenants/" + id;
    harness::Conn c = harness::Conn::Dial(port);
    ASSERT_EQ(harness::StatusOf(roundTrip(c, "GET", path)), 200);

    ASSERT_TRUE(cluster->Stop(mode));
    for (const std::string_view method : {"GET", "DELETE"}) {
      const std::string down = roundTrip(c, method, path);
      EXPECT_EQ(harness::StatusOf(down), 503) << down;
      EXPECT_EQ(errorOf(down), "database unavailable");
    }
    const std::string list = roundTrip(c, "GET", "/api/v1/tenants");
    EXPECT_EQ(harness::StatusOf(list), 503) << list;
    // What needs no database is answered all along.
    EXPECT_EQ(harness::StatusOf(roundTrip(c, "GET", "/health")), 200);

    ASSERT_TRUE(cluster->Start());
    std::string back;
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      back = roundTrip(c, "GET", path);
      if (harness::StatusOf(back) != 503) break;
    }
    EXPECT_EQ(harness::StatusOf(back), 200) << back;
    EXPECT_EQ(harness::BodyOf(back), fmt::format(R"({{"id":{},"name":"acme"}})", id));
    EXPECT_FALSE(program.Wait(0ms)) << program.Stderr();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(30s), 0) << program.Stderr();
    // Nothing is logged per request, not even a failed one.
    EXPECT_EQ(program.Messages().size(), 8u) << program.Stderr();
  }
}

}  // namespace
