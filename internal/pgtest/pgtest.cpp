/*
 * Gives a test its own PostgreSQL database by running CREATE DATABASE over the administrative
 * connection and DROP DATABASE when the object is destroyed. Every query opens a connection, runs
 * and disconnects, so no session state carries over from one call to the next. Failures are
 * recorded in the current test and also returned as the text "<error>".
 */
#include "internal/pgtest/pgtest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace quarn::pgtest {
namespace {

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};

std::string adminURL() {
  const char* v = std::getenv("QUARN_TEST_DATABASE_URL");
  return v == nullptr ? std::string() : std::string(v);
}

std::string queryOn(const std::string& conninfo, const std::string& sql) {
  // libpq hands back a connection object even when connecting fails; it holds the error message
  // and still needs PQfinish.
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "connecting to the test server: " << PQerrorMessage(conn.get());
    return "<error>";
  }
  std::unique_ptr<PGresult, ResultDeleter> res(PQexec(conn.get(), sql.c_str()));
  const ExecStatusType st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "running " << sql << ": " << PQresultErrorMessage(res.get());
    return "<error>";
  }
  if (st == PGRES_TUPLES_OK && PQntuples(res.get()) > 0 && PQnfields(res.get()) > 0) {
    return PQgetisnull(res.get(), 0, 0) ? std::string("<null>") : std::string(PQgetvalue(res.get(), 0, 0));
  }
  return "";
}

std::string conninfoValue(const std::string& url, const char* keyword) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    PQfreemem(err);
    return "";
  }
  std::string value;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // An option that is absent leaves the value empty.
    if (std::string_view(o->keyword) == keyword && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(opts);
  return value;
}

}  // namespace

std::unique_ptr<TestDatabase> FreshDatabase() {
  const std::string admin = adminURL();
  if (admin.empty()) {
    if (std::getenv("QUARN_TEST_REQUIRE_DATABASE") != nullptr) {
      ADD_FAILURE() << "QUARN_TEST_REQUIRE_DATABASE is set but QUARN_TEST_DATABASE_URL is not";
    }
    return nullptr;
  }
  static std::atomic<int> counter{0};
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  // The process id separates test programs running at once, the counter the databases within one:
  // process 812 makes quarn_test_812_0, then quarn_test_812_1.
  db->name_ = fmt::format("quarn_test_{}_{}", ::getpid(), counter.fetch_add(1));
  db->host_ = conninfoValue(admin, "host");
  db->port_ = conninfoValue(admin, "port");
  db->adminConninfo_ = admin;
  db->url_ = fmt::format("postgres://postgres@{}:{}/{}?sslmode=disable", db->host_, db->port_, db->name_);
  // A successful CREATE DATABASE returns no rows, so queryOn gives "".
  if (queryOn(admin, fmt::format("CREATE DATABASE {}", db->name_)) == "<error>") return nullptr;
  return db;
}

TestDatabase::~TestDatabase() {
  // Uses the administrative connection because a session cannot drop the database it is connected
  // to.
  if (!name_.empty()) queryOn(adminConninfo_, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
}

std::string TestDatabase::Query(const std::string& sql) const { return queryOn(url_, sql); }

std::string AdminQuery(const std::string& sql) { return queryOn(adminURL(), sql); }

}  // namespace quarn::pgtest
