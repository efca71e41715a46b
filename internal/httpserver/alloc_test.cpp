// Counts every allocation in the process, to show that answering requests on a warm connection allocates
// nothing. A binary of its own, so that replacing the global operator new touches no other test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <string_view>
#include <thread>

#include "internal/alloccount/alloccount.h"
#include "internal/httpserver/answer.h"
#include "internal/httpserver/blocking.h"
#include "internal/httpserver/detail.h"
#include "internal/httpserver/json.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"

namespace quarn::httpserver {
namespace {

// Answers like the service's handler: constant documents, and the standard reply for everything else;
// "/handover" also hands its worker to a spare thread first, as a call that announces a wait does.
class ConstantHandler : public Handler {
 public:
  void ServeHTTP(Response& w, const Request& r) override {
    if (r.Path() == "/handover") {
      // Held long enough for the spare that the scope wakes to take the worker's loop over.
      const BlockingScope scope;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (r.Path() != "/health") {
      return NotFound(w);
    }
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(R"({"status":"ok"})");
  }
};

// Sends request count times, one after another or all at once (in batches of at most batchLimit), and reads
// until every answer is in; uses nothing but fixed buffers, so that the client itself allocates nothing.
// Returns the answers counted.
int exchange(int fd, std::string_view request, int count, bool pipelined, int batchLimit = 1 << 16) {
  static char sendBuffer[1 << 16];
  static char readBuffer[1 << 16];
  int answered = 0;
  for (int sent = 0; sent < count;) {
    std::size_t size = 0;
    const int batch =
        pipelined ? std::min({count - sent, static_cast<int>(sizeof sendBuffer / request.size()), batchLimit}) : 1;
    for (int i = 0; i < batch; ++i, size += request.size()) request.copy(sendBuffer + size, request.size());
    if (::send(fd, sendBuffer, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return answered;
    sent += batch;
    // Every answer ends in the same body, which appears in nothing else.
    while (answered < sent) {
      const ssize_t n = ::recv(fd, readBuffer, sizeof readBuffer, 0);
      if (n <= 0) return answered;
      for (std::string_view got(readBuffer, static_cast<std::size_t>(n)); !got.empty();) {
        const std::size_t at = got.find('}');
        if (at == std::string_view::npos) break;
        ++answered;
        got.remove_prefix(at + 1);
      }
    }
  }
  return answered;
}

// Sends count requests in rounds of kPerRound, each round in two writes that split one request in the middle,
// so that the server keeps the start of that request between its reads; waits for the answers after each
// write. Returns the answers counted.
int exchangeStraddling(int fd, std::string_view request, int count) {
  constexpr int kPerRound = 400;  // half of them more than the 4 KiB that a pooled buffer keeps
  static char sendBuffer[1 << 16];
  static char readBuffer[1 << 16];
  int answered = 0;
  const auto await = [&](int expected) {
    while (answered < expected) {
      const ssize_t n = ::recv(fd, readBuffer, sizeof readBuffer, 0);
      if (n <= 0) return false;
      for (std::string_view got(readBuffer, static_cast<std::size_t>(n)); !got.empty();) {
        const std::size_t at = got.find('}');
        if (at == std::string_view::npos) break;
        ++answered;
        got.remove_prefix(at + 1);
      }
    }
    return true;
  };
  for (int sent = 0; sent + kPerRound <= count; sent += kPerRound) {
    std::size_t size = 0;
    for (int i = 0; i < kPerRound; ++i, size += request.size()) request.copy(sendBuffer + size, request.size());
    const std::size_t half = size - kPerRound / 2 * request.size() - request.size() / 2;
    if (::send(fd, sendBuffer, half, MSG_NOSIGNAL) != static_cast<ssize_t>(half)) return answered;
    if (!await(sent + kPerRound / 2 - 1 + (kPerRound % 2))) return answered;
    if (::send(fd, sendBuffer + half, size - half, MSG_NOSIGNAL) != static_cast<ssize_t>(size - half)) return answered;
    if (!await(sent + kPerRound)) return answered;
  }
  return answered;
}

TEST(Server, AnswersWarmConnectionsWithoutAllocating) {
  ConstantHandler handler;
  testing::RunningServer server(handler);
  auto single = testing::Client::Dial(server.Port());
  auto pipelined = testing::Client::Dial(server.Port());
  auto straddling = testing::Client::Dial(server.Port());
  ASSERT_TRUE(single && pipelined && straddling);
  timeval tv{5, 0};
  for (const int fd : {single->Fd(), pipelined->Fd(), straddling->Fd()}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: test\r\n\r\n";
  constexpr int kRounds = 2000;
  // Warm up: buffers grow to their working size, and the date text is formatted.
  ASSERT_EQ(exchange(single->Fd(), kRequest, kRounds, false), kRounds);
  ASSERT_EQ(exchange(pipelined->Fd(), kRequest, kRounds, true), kRounds);
  ASSERT_EQ(exchangeStraddling(straddling->Fd(), kRequest, kRounds), kRounds);

  const long before = alloccount::Allocations();
  const int one = exchange(single->Fd(), kRequest, kRounds, false);
  const int many = exchange(pipelined->Fd(), kRequest, kRounds, true);
  const int split = exchangeStraddling(straddling->Fd(), kRequest, kRounds);
  const long during = alloccount::Allocations() - before;
  EXPECT_EQ(one, kRounds);
  EXPECT_EQ(many, kRounds);
  EXPECT_EQ(split, kRounds);
  EXPECT_EQ(during, 0) << "allocations while answering " << 3 * kRounds << " requests";
}

// A worker handed to a spare thread that has never run one (the crew starts them ahead) goes on answering there
// without allocating either: the spare made its strands, like its buffers, when it started.
TEST(Server, AnswersOnASpareThreadAfterAHandOverWithoutAllocating) {
  ConstantHandler handler;
  testing::RunningServer server(handler);
  auto c = testing::Client::Dial(server.Port());
  ASSERT_TRUE(c);
  timeval tv{5, 0};
  ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: test\r\n\r\n";
  constexpr std::string_view kHandOver = "GET /handover HTTP/1.1\r\nHost: test\r\n\r\n";
  constexpr int kRounds = 1000;
  ASSERT_EQ(exchange(c->Fd(), kRequest, kRounds, false), kRounds);

  const long before = alloccount::Allocations();
  const int handed = exchange(c->Fd(), kHandOver, 1, false);
  const int after = exchange(c->Fd(), kRequest, kRounds, false);
  const long during = alloccount::Allocations() - before;
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(after, kRounds);
  EXPECT_EQ(during, 0) << "allocations across a hand-over and the " << kRounds << " requests after it";
}

// A route as a program writes one: path value, query and header field read, and a JSON document built in
// memory of its own (so that its building allocates nothing either) and written.
void getTenant(Response& w, const Request& r) {
  std::array<unsigned char, 4096> memory;
  boost::json::static_resource resource(memory.data(), memory.size());
  boost::json::object doc(8, &resource);
  doc["id"] = r.PathValue("id");
  doc["limit"] = r.QueryValue("limit");
  doc["agent"] = r.Header("user-agent");
  std::size_t accepts = 0;
  for (const std::string_view v : r.HeaderValues("accept")) accepts += v.size();
  doc["accepts"] = accepts;
  doc["note"] = "quote \" backslash \\ control \x01";
  WriteJSON(w, 200, doc);
}

Router& tenantRouter() {
  static Router router;
  static const bool once = [] {
    auto get = router.HandleFunc("GET /api/v1/tenants/{id}", getTenant);
    auto post = router.HandleFunc(
        "POST /api/v1/tenants", [](Response& w, const Request&) { WriteJSONError(w, 409, "exists"); },
        MaxBody(64 << 10));
    auto health = router.HandleFunc("GET /health", [](Response& w, const Request&) {
      w.SetHeader("Content-Type", "application/json");
      w.Write(R"({"status":"ok"})");
    });
    auto wide = router.HandleFunc("GET /w/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/{k}/{l}/{m}/{n}/{o}/{p...}",
                                  [](Response& w, const Request& r) {
                                    w.Write(r.PathValue("a"));
                                    w.Write(r.PathValue("p"));
                                  });
    auto dir = router.HandleFunc("GET /static/", [](Response& w, const Request&) { w.Write("static"); });
    return get && post && health && wide && dir;
  }();
  EXPECT_TRUE(once);
  return router;
}

TEST(Router, RoutesReadsTheRequestsViewsAndWritesJSONWithoutAllocating) {
  using detail::Access;
  Router& router = tenantRouter();
  // What the server keeps per connection and reuses: the fields' views, the decoded query, the answer.
  std::vector<Field> fields;
  detail::QueryStore query;
  Request r = Access::NewRequest();
  Response w = Access::NewResponse();
  struct Case {
    std::string_view method, path, rawQuery;
    int status;
  };
  constexpr Case kCases[] = {
      {"GET", "/api/v1/tenants/42", "limit=10&after=a%20b+c", 200},
      {"HEAD", "/api/v1/tenants/42", "", 200},
      {"POST", "/api/v1/tenants", "", 409},
      {"DELETE", "/api/v1/tenants", "", 405},
      {"GET", "/nowhere", "x=1", 404},
      {"GET", "/health", "", 200},
      {"GET", "/w/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/rest/of/the/path", "", 200},
      {"GET", "/api/v1/tenants//that-is-a-longer-id/./", "after=1", 301},
      {"HEAD", "/static-files-under-a-long-name/../static", "", 301},
      {"PUT", "/static", "", 405},
  };
  const auto serveAll = [&] {
    int wrong = 0;
    for (const Case& c : kCases) {
      Access::Set(r, c.method, c.path);
      Access::SetQuery(r, c.rawQuery, detail::DecodeQuery(c.rawQuery, query));
      fields.clear();
      fields.push_back({"Host", "test"});
      fields.push_back({"User-Agent", "alloc-test/1.0"});
      fields.push_back({"Accept", "application/json"});
      fields.push_back({"accept", "*/*"});
      Access::SetHeaders(r, fields);
      Access::SetHost(r, "test");
      Access::SetRemoteAddr(r, "127.0.0.1:40000");
      Access::Reset(w);
      if (router.BodyLimit(r).has_value() != (c.method == "POST")) ++wrong;
      router.ServeHTTP(w, r);
      if (Access::Status(w) != c.status) ++wrong;
    }
    return wrong;
  };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(serveAll(), 0);
  const long before = alloccount::Allocations();
  int wrong = 0;
  for (int i = 0; i < 1000; ++i) wrong += serveAll();
  const long during = alloccount::Allocations() - before;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(during, 0) << "allocations while routing " << 1000 * std::size(kCases) << " requests";
}

TEST(Server, AnswersThroughARouterWithoutAllocating) {
  Router& router = tenantRouter();
  testing::RunningServer server(router);
  auto c = testing::Client::Dial(server.Port());
  ASSERT_TRUE(c);
  timeval tv{5, 0};
  ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Every answer ends in "}", which appears nowhere else in it.
  constexpr std::string_view kRequest = "GET /api/v1/tenants/7?limit=5 HTTP/1.1\r\nHost: test\r\nUser-Agent: a\r\n\r\n";
  constexpr int kRounds = 2000;
  ASSERT_EQ(exchange(c->Fd(), kRequest, kRounds, true), kRounds);
  const long before = alloccount::Allocations();
  const int answered = exchange(c->Fd(), kRequest, kRounds, true);
  const long during = alloccount::Allocations() - before;
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(during, 0) << "allocations while answering " << kRounds << " requests";
}

// Pipelined requests whose answers stay under a read buffer's worth (kReadSize), as these do in batches of
// this many: the server then sends them in one go once the batch is parsed. A larger batch has answers sent
// early, and when the socket does not take them at once (a loaded machine's client is slow to read) the rest
// of the batch waits in the connection's buffer, which costs an allocation by design: the pool keeps those
// buffers small.
constexpr int kBatch = 100;

TEST(Server, ReadsSmallBodiesThroughARouteThatTakesOneWithoutAllocating) {
  Router& router = tenantRouter();
  testing::RunningServer server(router);
  auto c = testing::Client::Dial(server.Port());
  ASSERT_TRUE(c);
  timeval tv{5, 0};
  ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // By length and chunked, with fields and a query; every answer is the route's JSON error, ending in "}".
  constexpr std::string_view kRequests[] = {
      "POST /api/v1/tenants?x=1 HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
      "Content-Length: 14\r\n\r\n{\"name\":\"abc\"}",
      "POST /api/v1/tenants HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "e\r\n{\"name\":\"abc\"}\r\n0\r\n\r\n",
  };
  constexpr int kRounds = 1000;
  for (const std::string_view request : kRequests) {
    ASSERT_EQ(exchange(c->Fd(), request, kRounds, true, kBatch), kRounds);
    ASSERT_EQ(exchange(c->Fd(), request, kRounds, false), kRounds);
  }
  const long before = alloccount::Allocations();
  int answered = 0;
  for (const std::string_view request : kRequests) {
    answered += exchange(c->Fd(), request, kRounds, true, kBatch);
    answered += exchange(c->Fd(), request, kRounds, false);
  }
  const long during = alloccount::Allocations() - before;
  EXPECT_EQ(answered, 4 * kRounds);
  EXPECT_EQ(during, 0) << "allocations while answering " << 4 * kRounds << " requests";
}

}  // namespace
}  // namespace quarn::httpserver
