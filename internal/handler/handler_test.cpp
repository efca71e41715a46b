/*
 * Runs the handler behind a real server and compares whole answers, header fields and their order
 * included, with only the date masked. The fixture builds a database, a pool, the handler and the
 * server in that order, and each test gets a new set. Raw request text goes in through a client,
 * and expectedAnswer builds the text that must come back. The tests are skipped when no test
 * database is available.
 */
#include "internal/handler/handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/database/pool.h"
#include "internal/httpserver/testing.h"
#include "internal/pgtest/pgtest.h"

namespace quarn::handler {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::Client;
using httpserver::testing::RequestText;
using httpserver::testing::RunningServer;

// The service's handler around a real pool on a database of its own, behind a real server.
class HandlerTest : public ::testing::Test {
 protected:
  // Each step needs the one before it: the pool needs the database's URL, the handler a pool, the
  // server a handler. A skip or a failed ASSERT returns from here at once, leaving the later
  // members null.
  void SetUp() override {
    db_ = pgtest::FreshDatabase();
    if (db_ == nullptr) GTEST_SKIP() << pgtest::kSkipMessage;
    auto pool = database::Open(db_->URL());
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = std::move(*pool);
    ::testing::internal::CaptureStderr();
    // Only New runs while stderr is captured, so log_ holds what it logs and nothing from the pool
    // or the server.
    handler_ = New(*pool_);
    log_ = ::testing::internal::GetCapturedStderr();
    server_ = std::make_unique<RunningServer>(*handler_);
    ASSERT_NE(server_->Port(), 0);
  }

  // Takes things down in reverse: the server refers to the handler, and the handler to the pool.
  // GoogleTest also calls this after a skipped or failed SetUp, hence the check for a null pool.
  void TearDown() override {
    server_.reset();
    handler_.reset();
    if (pool_ != nullptr) (void)pool_->Close();
  }

  // Declared first and so destroyed last, after the pool that is connected to it.
  std::unique_ptr<pgtest::TestDatabase> db_;
  std::unique_ptr<database::Pool> pool_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<RunningServer> server_;
  std::string log_;
};

// Written out again rather than shared with the handler, so that an accidental change to a
// document there fails the tests.
constexpr std::string_view kHealth = R"({"status":"ok"})";
constexpr std::string_view kDashboard =
    R"({"tenants":[],"applications":[],"databases":[],"is_system_administrator":false,"selected_tenant":""})";

// The kinds of answer a request can get. kBadRequest and kOptions stand for requests that the
// server answers itself, without the handler's documents.
enum class Route { kHealth, kDashboard, kNotFound, kBadRequest, kOptions };

// The exact answer, "Date" left out, with the "Connection" field that the server adds (if any). The handler's
// answers to HTTP/1.0 requests (http10) carry an HTTP/1.0 status line; the server's own refusals do not.
std::string expectedAnswer(Route route, std::string_view connection, bool head, bool http10 = false) {
  // Becomes a complete line or nothing at all, so the formats below can place it directly after
  // the status line.
  const std::string field = connection.empty() ? "" : fmt::format("Connection: {}\r\n", connection);
  std::string header, body;
  switch (route) {
    case Route::kHealth:
    case Route::kDashboard:
      body = route == Route::kHealth ? kHealth : kDashboard;
      header = fmt::format("HTTP/1.1 200 OK\r\n{}Content-Type: application/json\r\nDate: <date>\r\n", field);
      break;
    case Route::kNotFound:
      body = "404 page not found\n";
      header = fmt::format(
          "HTTP/1.1 404 Not Found\r\n{}Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
          "nosniff\r\nDate: <date>\r\n",
          field);
      break;
    case Route::kBadRequest:
      body = "400 Bad Request";
      // Connection: close is fixed here and the connection argument is ignored. The "close" in the
      // table's "bad escape" row therefore only selects the check that the connection ends.
      header =
          "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Date: <date>\r\n";
      break;
    case Route::kOptions:
      // No body is set, so the answer ends in Content-Length: 0 and carries no Content-Type.
      header = fmt::format("HTTP/1.1 200 OK\r\n{}Date: <date>\r\n", field);
      break;
  }
  // The first 8 characters are exactly "HTTP/1.1"; the status code and reason after them stay.
  if (http10 && route != Route::kBadRequest) header.replace(0, 8, "HTTP/1.0");
  // A HEAD answer announces the length of the body it leaves out: for "/health" it says
  // Content-Length: 15 and then stops after the blank line.
  return fmt::format("{}Content-Length: {}\r\n\r\n{}", header, body.size(), head ? "" : body);
}

TEST_F(HandlerTest, NewLogsThatTheRoutesAreRegistered) {
  // regex_match must cover the whole text, so a second log line or a missing newline fails too.
  EXPECT_TRUE(std::regex_match(log_, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Handler routes registered\n)")))
      << log_;
}

TEST_F(HandlerTest, AnswersEachRequestWithItsDocument) {
  const std::string smallBody(1000, 'b');
  // 307200 bytes, against the 1000 of the small body: enough that the server gives up the
  // connection instead of reading the rest.
  const std::string largeBody(300 * 1024, 'b');
  struct Case {
    std::string_view name;
    std::string request;
    Route route;
    std::string_view connection = "";  // the "Connection" field of the answer
    bool head = false;
  };
  // Rows that leave out connection expect no such field and a connection that stays open. In
  // "expect 100-continue" the ten announced bytes are never sent, so the answer has to come
  // without them, and the connection cannot be used again.
  const Case kCases[] = {
      {"health", RequestText("GET", "/health"), Route::kHealth},
      {"dashboard", RequestText("GET", "/api/v1/dashboard"), Route::kDashboard},
      {"other path", RequestText("GET", "/nope"), Route::kNotFound},
      // The method plays no part.
      {"POST health", RequestText("POST", "/health", "Content-Length: 2\r\n") + "{}", Route::kHealth},
      {"PUT dashboard", RequestText("PUT", "/api/v1/dashboard", "Content-Length: 0\r\n"), Route::kDashboard},
      {"DELETE health", RequestText("DELETE", "/health"), Route::kHealth},
      {"PATCH dashboard", RequestText("PATCH", "/api/v1/dashboard"), Route::kDashboard},
      {"unknown method", RequestText("BREW", "/health"), Route::kHealth},
      {"OPTIONS with a path", RequestText("OPTIONS", "/health"), Route::kHealth},
      {"HEAD health", RequestText("HEAD", "/health"), Route::kHealth, "", true},
      {"HEAD dashboard", RequestText("HEAD", "/api/v1/dashboard"), Route::kDashboard, "", true},
      {"HEAD other", RequestText("HEAD", "/nope"), Route::kNotFound, "", true},
      // The query is no part of the path.
      {"health query", RequestText("GET", "/health?x=1"), Route::kHealth},
      {"dashboard query", RequestText("GET", "/api/v1/dashboard?tenant=a&b"), Route::kDashboard},
      // The path is compared exactly, never cleaned.
      {"trailing slash", RequestText("GET", "/health/"), Route::kNotFound},
      {"double slash", RequestText("GET", "//health"), Route::kNotFound},
      {"letter case", RequestText("GET", "/HEALTH"), Route::kNotFound},
      {"dot segment", RequestText("GET", "/health/."), Route::kNotFound},
      {"dashboard trailing slash", RequestText("GET", "/api/v1/dashboard/"), Route::kNotFound},
      {"dashboard prefix", RequestText("GET", "/api/v1"), Route::kNotFound},
      {"root", RequestText("GET", "/"), Route::kNotFound},
      // Compared after percent-decoding, which comes after the query is split off.
      {"encoded letter", RequestText("GET", "/%68ealth"), Route::kHealth},
      {"encoded dashboard slash", RequestText("GET", "/api%2Fv1/dashboard"), Route::kDashboard},
      {"encoded trailing slash", RequestText("GET", "/health%2F"), Route::kNotFound},
      {"encoded question mark", RequestText("GET", "/health%3F"), Route::kNotFound},
      {"bad escape", RequestText("GET", "/%zz"), Route::kBadRequest, "close"},
      {"absolute form", RequestText("GET", "http://example.com/health"), Route::kHealth},
      {"absolute form with query", RequestText("GET", "http://example.com:80/api/v1/dashboard?x"), Route::kDashboard},
      {"fragment stays in the path", RequestText("GET", "/health#top"), Route::kNotFound},
      {"OPTIONS asterisk", RequestText("OPTIONS", "*"), Route::kOptions},
      {"GET asterisk", RequestText("GET", "*"), Route::kNotFound},
      // Bodies never change the answer; a large one costs the connection.
      {"small body",
       RequestText("POST", "/health", fmt::format("Content-Length: {}\r\n", smallBody.size())) + smallBody,
       Route::kHealth},
      {"chunked body", RequestText("POST", "/health", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
       Route::kHealth},
      {"large body",
       RequestText("POST", "/health", fmt::format("Content-Length: {}\r\n", largeBody.size())) + largeBody,
       Route::kHealth, "close"},
      {"expect 100-continue",
       RequestText("POST", "/api/v1/dashboard", "Content-Length: 10\r\nExpect: 100-continue\r\n"), Route::kDashboard,
       "close"},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", Route::kHealth, "close"},
      {"HTTP/1.0 keep-alive", "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Route::kNotFound, "keep-alive"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server_->Port());
    ASSERT_TRUE(c);
    // The client has to be told about HEAD, since the Content-Length in such an answer is not
    // followed by a body.
    const auto a = c->RoundTrip(k.request, k.head);
    ASSERT_TRUE(a) << "no answer";
    // Derived from the request line itself, so a row cannot contradict its own request.
    const bool http10 = std::string_view(k.request).find(" HTTP/1.0\r\n") != std::string_view::npos;
    EXPECT_EQ(a->WithoutDate(), expectedAnswer(k.route, k.connection, k.head, http10));
    // "keep-alive" takes the other branch: that HTTP/1.0 connection must serve a second request as
    // well.
    if (k.connection == "close") {
      EXPECT_TRUE(c->WaitClosed());
    } else {
      // Still usable: nothing of the body was left to be taken for a request.
      const auto next = c->RoundTrip(RequestText("GET", "/health"));
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, kHealth);
    }
  }
}

TEST_F(HandlerTest, AnswersRequestsOnOneConnectionInOrder) {
  auto c = Client::Dial(server_->Port());
  ASSERT_TRUE(c);
  // All three requests leave in one piece before any answer is read, so the server finds the later
  // ones already waiting behind the first.
  ASSERT_TRUE(
      c->Send(RequestText("GET", "/api/v1/dashboard") + RequestText("GET", "/nope") + RequestText("GET", "/health")));
  // Three different answers make a swap visible, and the 404 in the middle shows that it does not
  // end the connection.
  for (const Route route : {Route::kDashboard, Route::kNotFound, Route::kHealth}) {
    const auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->WithoutDate(), expectedAnswer(route, "", false));
  }
}

}  // namespace
}  // namespace quarn::handler
