// Counts every allocation in the process, to show that answering requests on a warm connection allocates
// nothing. A binary of its own, so that replacing the global operator new touches no other test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"

namespace {

std::atomic<long> allocations{0};

void* counted(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* countedAligned(std::size_t size, std::align_val_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

// These replace the global operators, so each delete does free what its new took from malloc; GCC, seeing a
// free of what an operator new returned once it has inlined both, cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, std::align_val_t align) { return countedAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quarn::httpserver {
namespace {

// Answers like the service's handler: constant documents, and the standard reply for everything else.
class ConstantHandler : public Handler {
 public:
  void ServeHTTP(Response& w, const Request& r) override {
    if (r.Path() != "/health") return NotFound(w);
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(R"({"status":"ok"})");
  }
};

// Sends request count times, one after another or all at once, and reads until every answer is in; uses
// nothing but fixed buffers, so that the client itself allocates nothing. Returns the answers counted.
int exchange(int fd, std::string_view request, int count, bool pipelined) {
  static char sendBuffer[1 << 16];
  static char readBuffer[1 << 16];
  int answered = 0;
  for (int sent = 0; sent < count;) {
    std::size_t size = 0;
    const int batch = pipelined ? std::min(count - sent, static_cast<int>(sizeof sendBuffer / request.size())) : 1;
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

  const long before = allocations.load();
  const int one = exchange(single->Fd(), kRequest, kRounds, false);
  const int many = exchange(pipelined->Fd(), kRequest, kRounds, true);
  const int split = exchangeStraddling(straddling->Fd(), kRequest, kRounds);
  const long during = allocations.load() - before;
  EXPECT_EQ(one, kRounds);
  EXPECT_EQ(many, kRounds);
  EXPECT_EQ(split, kRounds);
  EXPECT_EQ(during, 0) << "allocations while answering " << 3 * kRounds << " requests";
}

}  // namespace
}  // namespace quarn::httpserver
