// Hostile and malformed input: requests built to confuse the framing or to slip a second request through a
// body, control bytes and sizes at the limits, over a real socket to the real server and handler; and
// migration files that are empty, binary, huge or oddly named, against a real PostgreSQL.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/database/migrate.h"
#include "internal/database/pool.h"
#include "internal/handler/handler.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/pgtest/pgtest.h"
#include "tests/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace httpserver = quarn::httpserver;

// The service's handler, noting every path that reaches it.
class Recording final : public httpserver::Handler {
 public:
  explicit Recording(httpserver::Handler& real) : real_(real) {}
  void ServeHTTP(httpserver::Response& w, const httpserver::Request& r) override {
    {
      std::lock_guard lock(mu_);
      paths_.emplace_back(r.Path());
    }
    real_.ServeHTTP(w, r);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(paths_, {});
  }

 private:
  httpserver::Handler& real_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// A complete request that must never reach the handler, and one that shows whether the connection was
// still read after what came before it.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kAfter = "GET /after HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kSmuggledLength = std::to_string(kSmuggled.size());

std::string post(std::string_view fields) {
  return std::string("POST /health HTTP/1.1\r\nHost: a\r\n").append(fields).append("\r\n");
}

TEST(BadRequests, AreRefusedOrFramedSoThatNoRequestHidesInABody) {
  constexpr std::size_t kLimit = (1u << 20) + 4096;
  const std::string line = "GET /";
  const std::string rest = " HTTP/1.1\r\nHost: a\r\n\r\n";
  // A request whose target makes the request line and header block exactly size bytes long.
  const auto targetOfSize = [&](std::size_t size) {
    return line + std::string(size - line.size() - rest.size(), 'a') + rest;
  };
  struct Case {
    std::string name;
    std::string raw;                 // kAfter is sent behind it
    std::vector<int> statuses;       // of the answers, in order
    std::vector<std::string> paths;  // what reached the handler
    bool closed;                     // the server closes after the last answer
  };
  const Case kCases[] = {
      // Bytes no request may hold.
      {"NUL in the target", "GET /hea\0lth HTTP/1.1\r\nHost: a\r\n\r\n"s, {400}, {}, true},
      {"NUL in a method", "G\0T /health HTTP/1.1\r\nHost: a\r\n\r\n"s, {400}, {}, true},
      {"NUL in a field name", "GET /health HTTP/1.1\r\nHost: a\r\nX\0: v\r\n\r\n"s, {400}, {}, true},
      {"NUL in a field value", "GET /health HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, {400}, {}, true},
      {"lone CR in a field value", "GET /health HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", {400}, {}, true},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", {400}, {}, true},
      {"escaped NUL is a byte of the path",
       "GET /health%00 HTTP/1.1\r\nHost: a\r\n\r\n",
       {404, 404},
       {"/health\0"s, "/after"},
       false},
      // The request line alone at and over the limit of the line and header block together.
      {"target at the limit",
       targetOfSize(kLimit),
       {404, 404},
       {std::string("/").append(kLimit - line.size() - rest.size(), 'a'), "/after"},
       false},
      {"target one byte over the limit", targetOfSize(kLimit + 1), {431}, {}, true},
      // Content-Length: agreeing copies in fields of their own are one length; anything else, a list in one field
      // included, is no length at all.
      {"the same Content-Length twice",
       post("Content-Length: " + kSmuggledLength + "\r\nContent-Length: " + kSmuggledLength + "\r\n") + kSmuggled,
       {200, 404},
       {"/health", "/after"},
       false},
      {"a Content-Length list of one value",
       post("Content-Length: " + kSmuggledLength + ", " + kSmuggledLength + "\r\n") + kSmuggled,
       {400},
       {},
       true},
      {"Content-Length with a sign", post("Content-Length: +" + kSmuggledLength + "\r\n") + kSmuggled, {400}, {}, true},
      {"Content-Length in hexadecimal", post("Content-Length: 0x22\r\n") + kSmuggled, {400}, {}, true},
      {"Content-Length beyond 64 bits",
       post("Content-Length: 99999999999999999999999\r\n") + kSmuggled,
       {400},
       {},
       true},
      {"empty Content-Length", post("Content-Length:\r\n") + kSmuggled, {400}, {}, true},
      {"blank before the colon of Content-Length", post("Content-Length : 5\r\n") + kSmuggled, {400}, {}, true},
      {"blank before the colon of Transfer-Encoding",
       post("Transfer-Encoding : chunked\r\n") + "0\r\n\r\n" + kSmuggled,
       {400},
       {},
       true},
      // Folded lines are joined with a blank before the value is read, so a folded length is read whole.
      {"folded field",
       "GET /health HTTP/1.1\r\nHost: a\r\nX: one\r\n two\r\n\r\n",
       {200, 404},
       {"/health", "/after"},
       false},
      {"folded Content-Length",
       post("Content-Length:\r\n " + kSmuggledLength + "\r\n") + kSmuggled,
       {200, 404},
       {"/health", "/after"},
       false},
      {"folded Content-Length of two numbers", post("Content-Length: 1\r\n 0\r\n") + kSmuggled, {400}, {}, true},
      {"folded coding list ending in chunked",
       post("Transfer-Encoding: gzip\r\n ,chunked\r\n") + "0\r\n\r\n" + kSmuggled,
       {501},
       {},
       true},
      // An HTTP/1.0 sender may not know chunked coding: what follows such a body is never read.
      {"chunked HTTP/1.0 request asking to be kept alive",
       "POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n" + kSmuggled,
       {200},
       {"/health"},
       true},
      {"chunked HTTP/1.0 request",
       "POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled,
       {200},
       {"/health"},
       true},
      // Malformed chunked bodies: the answer is given, and the connection, whose next byte is unknown, closed.
      {"chunk shorter than its data",
       post("Transfer-Encoding: chunked\r\n") + "22\r\n" + kSmuggled + "\r\n0\r\n\r\n",
       {200},
       {"/health"},
       true},
      {"chunk size beyond 64 bits",
       post("Transfer-Encoding: chunked\r\n") + "fffffffffffffffff1\r\n" + kSmuggled,
       {200},
       {"/health"},
       true},
      {"chunk size with a sign",
       post("Transfer-Encoding: chunked\r\n") + "-5\r\nhello\r\n0\r\n\r\n",
       {200},
       {"/health"},
       true},
      {"chunk size in C notation",
       post("Transfer-Encoding: chunked\r\n") + "0x5\r\nhello\r\n0\r\n\r\n",
       {200},
       {"/health"},
       true},
      {"chunk lines ended by bare LF",
       post("Transfer-Encoding: chunked\r\n") + "5\nhello\n0\n\n" + kSmuggled,
       {200},
       {"/health"},
       true},
      {"chunk data without its CRLF",
       post("Transfer-Encoding: chunked\r\n") + "5\r\nhelloXX0\r\n\r\n",
       {200},
       {"/health"},
       true},
      {"malformed trailer field",
       post("Transfer-Encoding: chunked\r\n") + "0\r\nBad Field: x\r\n\r\n",
       {200},
       {"/health"},
       true},
      {"chunk extension with a quoted semicolon",
       post("Transfer-Encoding: chunked\r\n") + "5;a=\"b;c\"\r\nhello\r\n0\r\n\r\n",
       {200, 404},
       {"/health", "/after"},
       false},
  };

  auto pool = quarn::database::Pool::Create("postgres://127.0.0.1:1/unused", {});
  ASSERT_TRUE(pool.has_value());
  quarn::handler::Handler real(**pool);
  Recording handler(real);
  httpserver::testing::RunningServer server(handler);
  ASSERT_NE(server.Port(), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = httpserver::testing::Client::Dial(server.Port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(c.raw + kAfter));
    std::vector<int> statuses;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const auto answer = client->Read(/*head=*/false, 10s);
      if (!answer) break;
      statuses.push_back(answer->status);
    }
    EXPECT_EQ(statuses, c.statuses);
    if (c.closed) {
      std::string unexpected;
      EXPECT_TRUE(client->WaitClosed(10s, &unexpected)) << "after the answers came: " << unexpected;
    } else {
      EXPECT_TRUE(client->StaysSilent(100ms));
    }
    EXPECT_EQ(handler.Take(), c.paths);
  }
}

// The migration files of one case, the error Migrate must end with (its leading contexts, or empty for
// success), the rows of schema_migrations afterwards, and a query on what the migrations made.
TEST(BadMigrationFiles, AreAppliedWholeOrRefusedWithTheirNameAndLeaveNothingHalfDone) {
  constexpr std::size_t kHuge = 30u << 20;
  struct File {
    std::string name, content;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string errorStart;
    std::string rows;
    std::string check, checkWant;
  };
  const std::string binary =
      "\x7f"
      "ELF\x02\x01\x01\x00\xff\xfe\x00\x00\x10\x80-- +goose\x00Up"s;
  const Case kCases[] = {
      {"empty file", {{"001_empty.sql", ""}}, "", "001|empty", "", ""},
      {"binary without an Up marker", {{"001_blob.sql", binary}}, "", "001|blob", "", ""},
      {"NUL byte in the Up section",
       {{"001_nul.sql", "-- +goose Up\nCREATE TABLE t (x int);\0DROP TABLE t;\n"s}},
       "executing migration 001: ",
       "",
       "SELECT to_regclass('t') IS NULL",
       "t"},
      {"bytes that are not UTF-8 in the Up section",
       {{"001_latin1.sql", "-- +goose Up\nCREATE TABLE t (x int);\nSELECT 'caf\xe9';\n"}},
       "executing migration 001: ",
       "",
       "SELECT to_regclass('t') IS NULL",
       "t"},
      {"30 MiB statement",
       {{"001_big.sql",
         "-- +goose Up\nCREATE TABLE big (v text);\nINSERT INTO big VALUES ('" + std::string(kHuge, 'x') + "');\n"}},
       "",
       "001|big",
       "SELECT length(v) FROM big",
       std::to_string(kHuge)},
      {"30 MiB Down section",
       {{"001_down.sql",
         "-- +goose Up\nCREATE TABLE small (x int);\n-- +goose Down\n" + std::string(kHuge, 'y') + "\n"}},
       "",
       "001|down",
       "SELECT to_regclass('small') IS NOT NULL",
       "t"},
      {"blanks and a line break in names",
       {{"001_with blank.sql", "-- +goose Up\nCREATE TABLE a (x int);\n"},
        {"002_line\nbreak.sql", "-- +goose Up\nCREATE TABLE b (x int);\n"}},
       "",
       "001|with blank,002|line\nbreak",
       "SELECT to_regclass('a') IS NOT NULL AND to_regclass('b') IS NOT NULL",
       "t"},
      // The database keeps text as UTF-8, so a name's bytes that are not UTF-8 cannot be looked up or recorded.
      {"description that is not UTF-8",
       {{"001_ok.sql", "-- +goose Up\nCREATE TABLE a (x int);\n"},
        {"002_caf\xe9.sql", "-- +goose Up\nCREATE TABLE b (x int);\n"}},
       "recording migration 002: ",
       "001|ok",
       "SELECT to_regclass('b') IS NULL",
       "t"},
      {"version that is not UTF-8",
       {{"\xff_x.sql", "-- +goose Up\nCREATE TABLE c (x int);\n"}},
       "checking migration \xff: ",
       "",
       "SELECT to_regclass('c') IS NULL",
       "t"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    quarn::harness::TempDir dir;
    for (const File& f : c.files) dir.Write(f.name, f.content);
    auto pool = quarn::database::Open(db->URL());
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    const auto result = quarn::database::Migrate(**pool, dir.Path());
    if (c.errorStart.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().Text();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().Text().starts_with(c.errorStart)) << result.error().Text();
    }
    EXPECT_EQ(db->Query("SELECT coalesce(string_agg(version || '|' || description, ',' ORDER BY version), '') "
                        "FROM schema_migrations"),
              c.rows);
    if (!c.check.empty()) {
      EXPECT_EQ(db->Query(c.check), c.checkWant);
    }
  }
}

}  // namespace
