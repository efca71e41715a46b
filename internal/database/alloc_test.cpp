// Counts the program's own allocations (operator new) while it queries rows, to show that a row query costs
// at most one per row beyond libpq's, which allocates with malloc and is not counted. A binary of its own, so
// that replacing the global operator new touches no other test.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/alloccount/alloccount.h"
#include "internal/database/pool.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/pgtest/pgtest.h"

namespace quarn::database {
namespace {

TEST(Pool, ARowQueryAllocatesAtMostOncePerRowBeyondLibpq) {
  QUARN_FRESH_DATABASE(db);
  db->Query("CREATE TABLE tenants (id bigint PRIMARY KEY, name text NOT NULL, active bool NOT NULL)");
  db->Query("INSERT INTO tenants SELECT g, 'tenant number ' || g, g % 2 = 0 FROM generate_series(1, 1000) g");
  auto pool = Open(db->URL());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  Pool& p = **pool;
  // Longer than any short-string buffer, as real statements are.
  const std::string byID = "SELECT id, name, active FROM tenants WHERE id = $1 AND name <> $2";
  const std::string page = "SELECT id, name, active FROM tenants WHERE id > $1 ORDER BY id LIMIT $2";

  // Reads every value of every row, as a handler would, and returns the ids' sum.
  const auto one = [&](std::int64_t id, Deadline deadline) -> std::int64_t {
    auto row = p.QueryRow(deadline, byID, {id, std::string_view("nobody")});
    if (!row) return -1;
    const auto name = row->Text(1);
    const auto active = row->Bool(2);
    return name && active ? row->Int64(0).value_or(-1) : -1;
  };
  const auto many = [&](std::int64_t after, int limit) -> std::int64_t {
    auto rows = p.Query(page, {after, limit});
    if (!rows) return -1;
    std::int64_t sum = 0;
    for (const Row& row : *rows) {
      if (!row.Text(1) || !row.Bool(2)) return -1;
      sum += row.Int64(0).value_or(-1);
    }
    return sum;
  };
  const Deadline far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  constexpr int kCalls = 500;
  constexpr int kPage = 100;
  // Warm up: the per-thread parameter buffers grow to their working size.
  ASSERT_EQ(one(1, far), 1);
  ASSERT_EQ(many(0, kPage), kPage * (kPage + 1) / 2);

  long before = alloccount::Allocations();
  std::int64_t sum = 0;
  for (int i = 1; i <= kCalls; ++i) sum += one(i, far) + one(i, Deadline::max());
  const long single = alloccount::Allocations() - before;
  EXPECT_EQ(sum, std::int64_t{kCalls} * (kCalls + 1));

  before = alloccount::Allocations();
  sum = 0;
  for (int i = 0; i < kCalls / 10; ++i) sum += many(i, kPage);
  const long paged = alloccount::Allocations() - before;
  EXPECT_GT(sum, 0);

  fmt::print("allocations: {} for {} single-row queries, {} for {} queries of {} rows\n", single, 2 * kCalls, paged,
             kCalls / 10, kPage);
  EXPECT_LE(single, 2 * kCalls);
  EXPECT_LE(paged, kCalls / 10 * kPage);
}

// The same single-row query pipelined, in handler calls on their worker's loop: what the pool allocates for a
// statement there, counted inside the calls. One client at a time, so that no other call's allocations fall
// between a call's two counts; each statement then takes a pipeline of its own (see Pool).
class CountingHandler final : public httpserver::Handler {
 public:
  explicit CountingHandler(Pool& db) : db_(db) {}
  void ServeHTTP(httpserver::Response& w, const httpserver::Request& r) override {
    const std::int64_t id = r.Path().size();  // "/" .. "/xxxx": ids 1 to 5
    const long before = alloccount::Allocations();
    auto row = db_.QueryRow(std::chrono::steady_clock::now() + std::chrono::seconds(20),
                            "SELECT id, name FROM tenants WHERE id = $1", {id});
    const bool read = row && row->Int64(0).value_or(-1) == id && row->Text(1).has_value();
    counted += alloccount::Allocations() - before;
    w.WriteHeader(read ? 200 : 500);
  }
  std::atomic<long> counted{0};

 private:
  Pool& db_;
};

TEST(Pool, APipelinedRowQueryAllocatesAtMostOncePerRowBeyondLibpq) {
  QUARN_FRESH_DATABASE(db);
  db->Query("CREATE TABLE tenants (id bigint PRIMARY KEY, name text NOT NULL)");
  db->Query("INSERT INTO tenants SELECT g, 'tenant number ' || g FROM generate_series(1, 5) g");
  auto pool = Open(db->URL(), {.MaxPipelined = 8});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  CountingHandler handler(**pool);
  httpserver::testing::RunningServer server(handler);
  auto client = httpserver::testing::Client::Dial(server.Port());
  ASSERT_TRUE(client);
  const auto ask = [&](int id) {
    const auto answer = client->RoundTrip(httpserver::testing::RequestText("GET", "/" + std::string(id - 1, 'x')));
    return answer ? answer->status : 0;
  };
  // Warm up: the per-thread parameter buffers and the worker's spare strands.
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(ask(i), 200);
  // The count is the process's: on a busy machine a batch may also hold what the server allocates meanwhile for
  // itself (a worker handed over to a thread that starts, or that uses its parameter buffers for the first time),
  // so the quietest batch of several is the pool's cost.
  constexpr int kBatches = 5;
  constexpr int kCalls = 60;
  long quietest = -1;
  std::vector<long> counts;
  for (int b = 0; b < kBatches; ++b) {
    handler.counted = 0;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(ask(i % 5 + 1), 200);
    counts.push_back(handler.counted.load());
    quietest = quietest < 0 ? counts.back() : std::min(quietest, counts.back());
  }
  fmt::print("allocations: {} in batches of {} pipelined single-row queries\n", fmt::join(counts, ", "), kCalls);
  // One, the pipeline's.
  EXPECT_LE(quietest, kCalls);
}

}  // namespace
}  // namespace quarn::database
