#pragma once

#include <memory>
#include <string>

namespace quarn::pgtest {

// A database of its own for one test, created on the throwaway server that the test command starts and
// names in QUARN_TEST_DATABASE_URL, and dropped (with any sessions still on it) when the object goes.
class TestDatabase {
 public:
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // A connection URL for the new database, as the superuser, with "sslmode=disable".
  const std::string& URL() const { return url_; }
  const std::string& Name() const { return name_; }
  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }

  // Runs sql (simple protocol) on the new database and returns the first column of the first row, or ""
  // when there is none. A failed statement fails the current test and returns "<error>".
  std::string Query(const std::string& sql) const;

 private:
  friend std::unique_ptr<TestDatabase> FreshDatabase();
  TestDatabase() = default;
  std::string url_, name_, host_, port_, adminConninfo_;
};

// Creates a fresh database, or returns nullptr when no test server is configured, in which case the
// caller skips: GTEST_SKIP() << pgtest::kSkipMessage. With QUARN_TEST_REQUIRE_DATABASE set, as the test
// command sets it, a missing server fails the test instead.
std::unique_ptr<TestDatabase> FreshDatabase();

// Runs sql on the server's maintenance database as the superuser; same contract as TestDatabase::Query.
std::string AdminQuery(const std::string& sql);

inline constexpr const char* kSkipMessage =
    "QUARN_TEST_DATABASE_URL is not set; run the tests with scripts/test, which starts a throwaway PostgreSQL";

}  // namespace quarn::pgtest

// Declares `db` (a std::unique_ptr<TestDatabase>) or skips the test when there is no server.
#define QUARN_FRESH_DATABASE(db)                       \
  auto db = ::quarn::pgtest::FreshDatabase();          \
  if (db == nullptr) GTEST_SKIP() << ::quarn::pgtest::kSkipMessage
