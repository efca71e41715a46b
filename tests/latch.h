#pragma once

// What the tests of handler calls waiting in the pool share: a latch the test holds in the database, and polling.

#include <chrono>
#include <string>
#include <thread>

#include "internal/pgtest/pgtest.h"

namespace quarn::testlatch {

// The statements of the test's database that wait for an advisory lock: pg_locks shows those of every database,
// and the tests of other databases run at the same time.
inline std::string WaitingForTheLatch(const pgtest::TestDatabase& db) {
  return db.Query(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
      "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
}

// Polls until ready() holds; false when it does not within 60 s.
template <typename F>
bool Eventually(F ready) {
  using namespace std::chrono_literals;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    if (ready()) return true;
  }
  return ready();
}

}  // namespace quarn::testlatch
