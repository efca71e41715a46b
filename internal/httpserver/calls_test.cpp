// Handler calls over real sockets: blocking calls announced or not, the work around them, a handler that
// throws, and what a burst of calls leaves behind.
#include "internal/httpserver/calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/blocking.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"

namespace quarn::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::OneCPU;
using testing::RequestText;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

// Holds "/wait" calls until Open, inside a BlockingScope when announced; answers everything with its path.
class Latch : public Handler {
 public:
  explicit Latch(bool announced) : announced_(announced) {}
  void ServeHTTP(Response& w, const Request& r) override {
    if (r.Path().starts_with("/wait")) {
      std::optional<BlockingScope> scope;
      if (announced_) scope.emplace();
      std::unique_lock lock(mu_);
      ++inside_;
      changed_.notify_all();
      if (!changed_.wait_for(lock, 60s, [&] { return open_; })) ADD_FAILURE() << "never opened";
      --inside_;
      changed_.notify_all();
    }
    w.Write(r.Path());
  }
  bool WaitUntilInside(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return inside_ == n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const bool announced_;
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

// With a single worker, the requests that were ready together with one whose call then blocks are answered
// while it blocks, whether the call announced that it may block or was found blocked: what the blocked thread
// had fetched goes on under the next one.
TEST(Calls, WorkReadyWhenACallBlocksIsServedMeanwhile) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "unannounced");
    Latch handler(announced);
    std::optional<RunningServer> server;
    {
      const OneCPU oneCPU;
      server.emplace(handler);
    }
    constexpr int kOthers = 16;
    auto held = Client::Dial(server->Port());
    ASSERT_TRUE(held);
    std::vector<Client> others;
    for (int i = 0; i < kOthers; ++i) {
      auto c = Client::Dial(server->Port());
      ASSERT_TRUE(c);
      // Idle on the worker, so that their next requests reach it together with the held one.
      ASSERT_TRUE(c->RoundTrip(RequestText("GET", "/warm")));
      others.push_back(std::move(*c));
    }
    ASSERT_TRUE(held->Send(RequestText("GET", "/wait")));
    for (int i = 0; i < kOthers; ++i) ASSERT_TRUE(others[i].Send(RequestText("GET", fmt::format("/other/{}", i))));
    for (int i = 0; i < kOthers; ++i) {
      const auto a = others[i].Read();
      ASSERT_TRUE(a) << "a request ready beside the blocked one waited for it";
      EXPECT_EQ(a->body, fmt::format("/other/{}", i));
    }
    ASSERT_TRUE(handler.WaitUntilInside(1));
    handler.Open();
    const auto a = held->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/wait");
    const auto again = held->RoundTrip(RequestText("GET", "/again"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "/again");
  }
}

// A scope outside any handler call, or nested in another, does nothing; a short one inside a call leaves the
// answer as it would be without it.
TEST(Calls, BlockingScopesOutsideCallsAndNestedOnesAreHarmless) {
  { const BlockingScope outside; }
  class Nested : public Handler {
   public:
    void ServeHTTP(Response& w, const Request& r) override {
      const BlockingScope outer;
      {
        const BlockingScope inner;
        w.SetHeader("X-Path", r.Path());
      }
      w.Write("nested");
    }
  } handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  for (int i = 0; i < 200; ++i) {
    const auto a = c->RoundTrip(RequestText("GET", fmt::format("/{}", i)));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "nested");
    EXPECT_EQ(a->Field("X-Path"), fmt::format("/{}", i));
  }
}

// A handler that throws, in ServeHTTP, in BodyLimit or in ServeError: one line with the peer's address and
// what was thrown, its connection closed without an answer, and everything else served as before.
TEST(Calls, AThrowingHandlerIsLoggedOnceAndEndsOnlyItsConnection) {
  struct Case {
    std::string path;
    std::string what;
    std::string body;  // sent with the request, for the throws that only a body reaches
  };
  const Case kCases[] = {{"/throw/std", "boom", ""},
                         {"/throw/int", "unknown exception", ""},
                         {"/throw/limit", "no limit", "ab"},
                         {"/throw/error", "no error", "ab"}};
  class Thrower : public Handler {
   public:
    void ServeHTTP(Response& w, const Request& r) override {
      if (r.Path() == "/throw/std") throw std::runtime_error("boom");
      if (r.Path() == "/throw/int") throw 42;
      w.Write(r.Path());
    }
    std::optional<std::size_t> BodyLimit(const Request& r) const override {
      if (r.Path() == "/throw/limit") throw std::runtime_error("no limit");
      return 1;
    }
    void ServeError(Response&, const Request&, int) const override { throw std::runtime_error("no error"); }
  } handler;
  RunningServer server(handler);
  auto bystander = Client::Dial(server.Port());
  ASSERT_TRUE(bystander);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto thrower = Client::Dial(server.Port());
    ASSERT_TRUE(thrower);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(thrower->Fd(), reinterpret_cast<sockaddr*>(&local), &size), 0);
    ::testing::internal::CaptureStderr();
    const std::string request =
        c.body.empty()
            ? RequestText("GET", c.path)
            : fmt::format("POST {} HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n{}", c.path, c.body.size(), c.body);
    ASSERT_TRUE(thrower->Send(request + RequestText("GET", "/after")));
    std::string more;
    EXPECT_TRUE(thrower->WaitClosed(5s, &more)) << "then came: " << more;
    const auto a = bystander->RoundTrip(RequestText("GET", "/bystander"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/bystander");
    const std::string line = fmt::format("http: panic serving 127.0.0.1:{}: {}\n", ntohs(local.sin_port), c.what);
    EXPECT_TRUE(log.ends_with(line)) << log;
    EXPECT_EQ(log.find("http: "), log.rfind("http: ")) << "more than one line: " << log;
  }
}

// Takes what the process writes to stderr, line by line, for as long as it lives.
class StderrPipe {
 public:
  StderrPipe() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fds[2] = {-1, -1};
    if (saved_ < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe for stderr";
      return;
    }
    read_ = fds[0];
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    std::fflush(stderr);
    if (saved_ >= 0) ::dup2(saved_, STDERR_FILENO);
    for (const int fd : {saved_, read_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // The next whole line, with its line feed; empty when none came within timeout.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      if (const std::size_t lf = buffered_.find('\n'); lf != std::string::npos) {
        std::string line = buffered_.substr(0, lf + 1);
        buffered_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{read_, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(read_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int saved_ = -1;
  int read_ = -1;
  std::string buffered_;
};

// The panic line names the client also when the client is gone by the time its handler throws, as a client
// that gives up on a slow answer is.
TEST(Calls, AThrowingHandlerIsLoggedWithTheAddressOfAClientThatHasGone) {
  struct Case {
    std::string name;
    std::string host;  // of the server and the client
    bool reset;        // the client resets the connection rather than closing it
  };
  const Case kCases[] = {
      {"IPv4, reset", "127.0.0.1", true},
      {"IPv4, closed", "127.0.0.1", false},
      {"IPv6, reset", "::1", true},
  };
  class LateThrower : public Handler {
   public:
    void ServeHTTP(Response&, const Request&) override {
      std::unique_lock lock(mu_);
      inside_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [&] { return released_; });
      inside_ = released_ = false;
      throw std::runtime_error("late");
    }
    bool WaitInside() {
      std::unique_lock lock(mu_);
      return changed_.wait_for(lock, 10s, [&] { return inside_; });
    }
    void Release() {
      std::lock_guard lock(mu_);
      released_ = true;
      changed_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
  } handler;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool v6 = c.host.find(':') != std::string::npos;
    RunningServer server(handler, v6 ? "[" + c.host + "]:0" : c.host + ":0");
    ASSERT_NE(server.Port(), 0);
    auto client = Client::Dial(server.Port(), c.host);
    ASSERT_TRUE(client);
    sockaddr_in6 local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(client->Fd(), reinterpret_cast<sockaddr*>(&local), &size), 0);
    StderrPipe log;
    ASSERT_TRUE(client->Send(RequestText("GET", "/late")));
    ASSERT_TRUE(handler.WaitInside());
    if (c.reset) {
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(client->Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    client.reset();
    // The close has reached the server's socket before the handler throws.
    std::this_thread::sleep_for(50ms);
    handler.Release();
    const std::string expected =
        fmt::format("http: panic serving {}:{}: late\n", v6 ? "[" + c.host + "]" : c.host, ntohs(local.sin6_port));
    const std::string line = log.ReadLine(10s);
    EXPECT_TRUE(line.ends_with(expected)) << line;
  }
}

// The process's threads, and the mappings that are the crew's thread stacks, from /proc.
struct ProcessUse {
  int threads = 0;
  int stacks = 0;
  int strandStacks = 0;
};
ProcessUse processUse() {
  ProcessUse use;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) use.threads = std::stoi(line.substr(8));
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t dash = line.find('-'), space = line.find(' ');
    const std::uint64_t from = std::stoull(line.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    if (to - from == kStackSize) ++use.stacks;
  }
  // Counted, not looked for in the mappings: under the thread sanitizer, mappings of other kinds have their size.
  use.strandStacks = static_cast<int>(StrandCount());
  return use;
}

// Once a burst of blocked calls has ended, the threads it took end too, beyond the spares kept, and their
// stacks are unmapped rather than kept.
TEST(Calls, ABurstOfBlockedCallsLeavesNoThreadsOrStacksBehind) {
  constexpr int kBurst = 200;
  Latch handler(/*announced=*/false);
  RunningServer server(handler);
  std::vector<Client> clients;
  auto probe = Client::Dial(server.Port());
  ASSERT_TRUE(probe && probe->RoundTrip(RequestText("GET", "/")));
  const ProcessUse before = processUse();
  for (int i = 0; i < kBurst; ++i) {
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(RequestText("GET", "/wait")));
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(handler.WaitUntilInside(kBurst));
  // Each blocked call holds a thread of its own.
  const ProcessUse during = processUse();
  EXPECT_GE(during.threads, kBurst);
  EXPECT_GE(during.stacks, kBurst);
  handler.Open();
  for (Client& c : clients) ASSERT_TRUE(c.Read());
  // Besides the threads that run the workers, one per CPU, as many spares are kept, some of which may not have
  // been started before the burst.
  const int workers = static_cast<int>(std::thread::hardware_concurrency());
  // A thread runs a loop on a strand, with a few spares made ahead and the strand it last ran kept; a thread
  // that ends frees its strands.
  const int strandsPerThread = static_cast<int>(kReadySpares) + 2;
  ProcessUse after = processUse();
  for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    after = processUse();
    if (after.threads <= before.threads + workers && after.stacks <= before.stacks + workers &&
        after.strandStacks <= after.threads * strandsPerThread) {
      break;
    }
  }
  EXPECT_LE(after.threads, before.threads + workers) << "during the burst: " << during.threads;
  EXPECT_LE(after.stacks, before.stacks + workers) << "before: " << before.stacks << ", during: " << during.stacks;
  EXPECT_LE(after.strandStacks, after.threads * strandsPerThread) << "during: " << during.strandStacks;
}

}  // namespace
}  // namespace quarn::httpserver
