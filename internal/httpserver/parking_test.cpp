// Calls parked on their worker's loop (WaitReady, Wakeup), over real sockets: the worker goes on with its other
// connections on the same thread, the calls resume in any order, by descriptor, deadline or wake-up, and a
// server stopped under parked calls ends them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/blocking.h"
#include "internal/httpserver/fibers.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/httpserver/worker.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quarn::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::OneCPU;
using testing::RequestText;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Signal() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  int fds[2];
};

int indexIn(std::string_view path, std::string_view prefix) {
  int i = -1;
  path.remove_prefix(prefix.size());
  std::from_chars(path.data(), path.data() + path.size(), i);
  return i;
}

// "/wait/N" waits for pipe N, with a deadline of "?ms=M" when given, and answers with what WaitReady said and
// whether it waited on the loop (and was still on it afterwards); "/waitsleep/N" then also sleeps on its thread until
// Release; anything else answers its path.
class Waiter : public Handler {
 public:
  explicit Waiter(std::vector<Pipe>& pipes) : pipes_(pipes) {}
  void ServeHTTP(Response& w, const Request& r) override {
    const bool sleeps = r.Path().starts_with("/waitsleep/");
    if (r.Path().starts_with("/wait/") || sleeps) {
      const int i = indexIn(r.Path(), sleeps ? "/waitsleep/" : "/wait/");
      std::optional<WaitDeadline> deadline;
      if (const auto ms = r.QueryValue("ms"); !ms.empty())
        deadline = Clock::now() + std::chrono::milliseconds(std::stoi(std::string(ms)));
      const bool before = WaitsOnLoop();
      parked_.fetch_add(1);
      const int got = WaitReady(pipes_[static_cast<std::size_t>(i)].fds[0], POLLIN, deadline);
      parked_.fetch_sub(1);
      // Asked again after the wait too: the monitor may take the call from its loop between the question and
      // the parking (a thread preempted there looks blocked), and it then waits on a thread after all.
      const bool onLoop = before && WaitsOnLoop();
      resumed_.fetch_add(1);
      if (got == -ECANCELED) cancelled_.fetch_add(1);
      if (sleeps) {
        std::unique_lock lock(mu_);
        released_.wait_for(lock, 30s, [&] { return release_; });
      }
      w.Write(fmt::format("{} {} {}", r.Path(), got, onLoop ? "loop" : "thread"));
      return;
    }
    w.Write(r.Path());
  }
  bool WaitParked(int n) {
    for (const auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (parked_.load() == n) return true;
    }
    return false;
  }
  void Release() {
    std::lock_guard lock(mu_);
    release_ = true;
    released_.notify_all();
  }
  std::atomic<int> resumed_{0};
  std::atomic<int> cancelled_{0};

 private:
  std::vector<Pipe>& pipes_;
  std::atomic<int> parked_{0};
  std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
};

// With one worker, a few hundred calls parked at once take no thread each: the worker answers its other
// connections meanwhile, and each parked call, pipelined requests behind it included, is answered once its
// descriptor is ready, in whatever order that happens.
TEST(Parking, ParkedCallsTakeNoThreadAndResumeInAnyOrder) {
  constexpr int kParked = 300;
  std::vector<Pipe> pipes(kParked);
  Waiter handler(pipes);
  std::optional<RunningServer> server;
  {
    const OneCPU oneCPU;
    server.emplace(handler);
  }
  auto probe = Client::Dial(server->Port());
  ASSERT_TRUE(probe && probe->RoundTrip(RequestText("GET", "/warm")));
  const int before = threadCount();
  std::vector<Client> clients;
  for (int i = 0; i < kParked; ++i) {
    auto c = Client::Dial(server->Port());
    ASSERT_TRUE(c);
    // A request behind the parked one on the same connection, answered after it and in order.
    ASSERT_TRUE(
        c->Send(RequestText("GET", fmt::format("/wait/{}", i)) + RequestText("GET", fmt::format("/after/{}", i))));
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(handler.WaitParked(kParked));
  // A call that the monitor took from its loop before it could park (a thread preempted on a loaded machine
  // looks blocked) waits on a thread of its own instead; the others take none.
  const int during = threadCount();
  for (int i = 0; i < 20; ++i) {
    const auto a = probe->RoundTrip(RequestText("GET", fmt::format("/meanwhile/{}", i)));
    ASSERT_TRUE(a) << "the worker did not answer beside the parked calls";
    EXPECT_EQ(a->body, fmt::format("/meanwhile/{}", i));
  }
  // From the last to the first.
  int onThreads = 0;
  for (int i = kParked - 1; i >= 0; --i) {
    pipes[static_cast<std::size_t>(i)].Signal();
    const auto a = clients[static_cast<std::size_t>(i)].Read();
    ASSERT_TRUE(a) << i;
    if (a->body == fmt::format("/wait/{} {} thread", i, POLLIN)) {
      ++onThreads;
    } else {
      EXPECT_EQ(a->body, fmt::format("/wait/{} {} loop", i, POLLIN));
    }
    const auto after = clients[static_cast<std::size_t>(i)].Read();
    ASSERT_TRUE(after) << i;
    EXPECT_EQ(after->body, fmt::format("/after/{}", i));
  }
  EXPECT_LE(onThreads, kParked / 10);
  EXPECT_LE(during, before + 2 + onThreads) << "parked calls took threads";
}

int openDescriptors() {
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Calls that wait on one descriptor (a pipe that several requests watch) park side by side, taking no thread
// each either, are all resumed once it is ready, and leave no descriptor of the loop's behind.
TEST(Parking, CallsWaitingOnOneDescriptorAllParkAndAllResume) {
  constexpr int kParked = 100;
  std::vector<Pipe> pipes(1);
  Waiter handler(pipes);
  std::optional<RunningServer> server;
  {
    const OneCPU oneCPU;
    server.emplace(handler);
  }
  auto probe = Client::Dial(server->Port());
  ASSERT_TRUE(probe && probe->RoundTrip(RequestText("GET", "/warm")));
  const int threadsBefore = threadCount();
  const int descriptorsBefore = openDescriptors();
  std::vector<Client> clients;
  for (int i = 0; i < kParked; ++i) {
    auto c = Client::Dial(server->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(RequestText("GET", "/wait/0")));
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(handler.WaitParked(kParked));
  // Allows for calls that the monitor took from their loop before they could park, as above.
  EXPECT_LE(threadCount(), threadsBefore + 2 + kParked / 10) << "calls on one descriptor took threads";
  const auto meanwhile = probe->RoundTrip(RequestText("GET", "/meanwhile"));
  ASSERT_TRUE(meanwhile) << "the worker did not answer beside the parked calls";
  pipes[0].Signal();
  for (Client& c : clients) {
    const auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->body == fmt::format("/wait/0 {} loop", POLLIN) ||
                a->body == fmt::format("/wait/0 {} thread", POLLIN))
        << a->body;
  }
  clients.clear();
  for (const auto until = Clock::now() + 10s; openDescriptors() > descriptorsBefore && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// A worker whose calls park in numbers time after time (as under load, waiting for the database) finishes them on
// strands that it keeps for the next ones, instead of freeing each one and making another.
TEST(Parking, StrandsOfParkedCallsAreKeptForTheNextOnes) {
  constexpr int kParked = 60;
  static_assert(kParked < kSparesPerThread);
  std::vector<Pipe> pipes(kParked);
  Waiter handler(pipes);
  std::optional<RunningServer> server;
  {
    const OneCPU oneCPU;
    server.emplace(handler);
  }
  std::vector<Client> clients;
  for (int i = 0; i < kParked; ++i) {
    auto c = Client::Dial(server->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(RequestText("GET", fmt::format("/wait/{}", i))));
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(handler.WaitParked(kParked));
  for (int i = 0; i < kParked; ++i) pipes[static_cast<std::size_t>(i)].Signal();
  int onLoop = 0;
  for (int i = 0; i < kParked; ++i) {
    const auto a = clients[static_cast<std::size_t>(i)].Read();
    ASSERT_TRUE(a) << i;
    if (a->body.ends_with("loop")) ++onLoop;
  }
  // A busy machine may have the monitor take the loop from calls slow to park, which then wait on threads.
  if (onLoop < kParked / 2) GTEST_SKIP() << "only " << onLoop << " calls parked";
  EXPECT_GE(StrandCount(), static_cast<std::size_t>(onLoop)) << "the strands the parked calls finished on were freed";
}

// Waits on a WaitedDescriptor park as WaitReady's do, time after time on the registration their loop keeps; once
// the descriptor is closed and its number goes to another file, waits on that one are not lost to the old
// registration, and a connection that the worker accepts onto such a number is served as any other.
TEST(Parking, KeptRegistrationsFollowTheFileNotItsNumber) {
  class Readable : public Handler {
   public:
    void Use(int fd) {
      const std::lock_guard lock(mu_);
      descriptor_.emplace(fd);
    }
    void ServeHTTP(Response& w, const Request& r) override {
      if (r.Path() != "/wait") return w.Write(r.Path());
      std::optional<WaitedDescriptor> d;
      {
        const std::lock_guard lock(mu_);
        d = descriptor_;
      }
      const bool before = WaitsOnLoop();
      const int got = WaitReadable(*d, Clock::now() + 10s);
      w.Write(fmt::format("{} {}", got, before && WaitsOnLoop() ? "loop" : "thread"));
    }

   private:
    std::mutex mu_;
    std::optional<WaitedDescriptor> descriptor_;
  };
  Readable handler;
  std::optional<RunningServer> server;
  {
    const OneCPU oneCPU;
    server.emplace(handler);
  }
  auto c = Client::Dial(server->Port());
  ASSERT_TRUE(c);
  const auto waitOnce = [&](const Pipe& pipe) {
    ASSERT_TRUE(c->Send(RequestText("GET", "/wait")));
    EXPECT_TRUE(c->StaysSilent(20ms)) << "the wait did not wait";
    pipe.Signal();
    const auto a = c->Read();
    ASSERT_TRUE(a);
    // A call that the monitor took from its loop before it could park waits on its thread instead.
    EXPECT_TRUE(a->body == fmt::format("{} loop", POLLIN) || a->body == fmt::format("{} thread", POLLIN)) << a->body;
    char drained;
    EXPECT_EQ(::read(pipe.fds[0], &drained, 1), 1);
  };
  auto first = std::make_unique<Pipe>();
  const int number = first->fds[0];
  handler.Use(number);
  for (int i = 0; i < 3; ++i) waitOnce(*first);
  first.reset();
  // The lowest free numbers go to the next files: the new pipe's read end, then a new connection.
  Pipe second;
  ASSERT_EQ(second.fds[0], number);
  handler.Use(second.fds[0]);
  waitOnce(second);
  // The client's socket is made first, so that the server's end of the connection gets the number.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ::close(second.fds[0]);
  second.fds[0] = -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = RequestText("GET", "/other");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  pollfd ready{client, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 10'000), 1) << "a connection accepted onto a number the loop kept was not served";
  char got[512] = {};
  EXPECT_GT(::recv(client, got, sizeof got - 1, 0), 0);
  EXPECT_NE(std::string_view(got).find("/other"), std::string_view::npos) << got;
  ::close(client);
}

#if defined(__SANITIZE_ADDRESS__)
// What only a parked call's frames point to is in use, not leaked: the leak checker scans the strands' stacks as
// it does threads' (else a process ending with calls parked, or a thread still on a strand, reports leaks).
TEST(Parking, WhatAParkedCallHoldsIsNotReportedAsLeaked) {
  class Holder : public Handler {
   public:
    explicit Holder(const Pipe& pipe) : pipe_(pipe) {}
    void ServeHTTP(Response& w, const Request&) override {
      auto* held = new std::array<char, 4096>{};
      held->fill('x');
      parked_.store(true);
      const int got = WaitReady(pipe_.fds[0], POLLIN, std::nullopt);
      w.Write(fmt::format("{} {}", got, held->back()));
      delete held;
    }
    std::atomic<bool> parked_{false};

   private:
    const Pipe& pipe_;
  };
  Pipe pipe;
  Holder handler(pipe);
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c && c->Send(RequestText("GET", "/")));
  for (const auto until = Clock::now() + 10s; !handler.parked_.load() && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(handler.parked_.load());
  std::this_thread::sleep_for(50ms);  // into the wait
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  pipe.Signal();
  const auto a = c->Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, fmt::format("{} x", POLLIN));
}
#endif

// A deadline ends the wait with 0 once it has passed, not before; one parked call that then blocks its thread
// unannounced is handed over as any call is, and the worker goes on.
TEST(Parking, DeadlinesEndWaitsAndAResumedCallThatBlocksIsHandedOver) {
  std::vector<Pipe> pipes(2);
  Waiter handler(pipes);
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  const Clock::time_point start = Clock::now();
  const auto a = c->RoundTrip(RequestText("GET", "/wait/0?ms=200"));
  ASSERT_TRUE(a);
  EXPECT_GE(Clock::now() - start, 200ms);
  // "thread" where a busy machine preempted the call before it parked, and the monitor took it from its loop
  // (see Waiter); the deadline holds on the thread too.
  EXPECT_TRUE(a->body == "/wait/0 0 loop" || a->body == "/wait/0 0 thread") << a->body;

  // The resumed call sleeps on its thread; the other connection, on the same worker, is still answered.
  std::optional<RunningServer> one;
  {
    const OneCPU oneCPU;
    one.emplace(handler);
  }
  auto other = Client::Dial(one->Port());
  auto sleeper = Client::Dial(one->Port());
  ASSERT_TRUE(other && sleeper);
  ASSERT_TRUE(sleeper->Send(RequestText("GET", "/waitsleep/1")));
  ASSERT_TRUE(handler.WaitParked(1));
  pipes[1].Signal();
  for (int i = 0; i < 5; ++i) {
    const auto meanwhile = other->RoundTrip(RequestText("GET", "/other"));
    ASSERT_TRUE(meanwhile) << "a resumed call that blocks held up the worker";
  }
  EXPECT_TRUE(sleeper->StaysSilent(50ms));
  handler.Release();
  const auto slept = sleeper->Read();
  ASSERT_TRUE(slept);
  // As above, "thread" when the call was taken from its loop before it parked: it then blocked its own thread
  // from the start, which the worker went on without all the same.
  EXPECT_TRUE(slept->body == fmt::format("/waitsleep/1 {} loop", POLLIN) ||
              slept->body == fmt::format("/waitsleep/1 {} thread", POLLIN))
      << slept->body;
}

// A wake-up given from another thread resumes its parked call; one whose deadline came first returns false, and a
// later Notify does nothing; outside a call, the same waits happen on the thread.
TEST(Parking, WakeupsFromOtherThreads) {
  std::mutex mu;
  std::vector<Wakeup*> waiting;
  // Counted before the wait, and looked at without the mutex: a call that found the mutex taken would block,
  // and might be taken from its loop for it.
  std::atomic<int> queued{0};
  class Woken : public Handler {
   public:
    Woken(std::mutex& mu, std::vector<Wakeup*>& waiting, std::atomic<int>& queued)
        : mu_(mu), waiting_(waiting), queued_(queued) {}
    void ServeHTTP(Response& w, const Request& r) override {
      Wakeup wakeup;
      std::unique_lock lock(mu_);
      waiting_.push_back(&wakeup);
      queued_.fetch_add(1);
      std::optional<WaitDeadline> deadline;
      if (r.Path() == "/short") deadline = Clock::now() + 50ms;
      const bool onLoop = WaitsOnLoop();
      const bool notified = wakeup.Wait(lock, deadline);
      std::erase(waiting_, &wakeup);
      w.Write(fmt::format("{} {}", notified ? "notified" : "gave up", onLoop ? "loop" : "thread"));
    }

   private:
    std::mutex& mu_;
    std::vector<Wakeup*>& waiting_;
    std::atomic<int>& queued_;
  } handler(mu, waiting, queued);
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(c->Send(RequestText("GET", "/long")));
    for (const auto until = Clock::now() + 10s; queued.load() == round && Clock::now() < until;) {
      std::this_thread::sleep_for(100us);
    }
    {
      // Taken once the call has let it go in its wait.
      const std::lock_guard lock(mu);
      ASSERT_EQ(waiting.size(), 1u);
      EXPECT_TRUE(waiting.front()->Notify());
      EXPECT_FALSE(waiting.front()->Notify()) << "notified twice";
    }
    const auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "notified loop");
  }
  const auto late = c->RoundTrip(RequestText("GET", "/short"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "gave up loop");

  // Outside a handler call: on the thread.
  EXPECT_FALSE(WaitsOnLoop());
  Wakeup outside;
  std::unique_lock lock(mu);
  std::thread notifier([&] {
    const std::lock_guard inner(mu);
    EXPECT_TRUE(outside.Notify());
  });
  EXPECT_TRUE(outside.Wait(lock, Clock::now() + 10s));
  lock.unlock();
  notifier.join();
}

// A server shut down while calls are parked on it ends them: each wait fails with ECANCELED, and nothing is
// left running or leaked (the sanitizer builds check the latter). A call that the monitor took from its loop
// before it could park (a preempted thread looks blocked) waits on its thread instead, and is let go by its pipe.
TEST(Parking, AServerStoppedUnderParkedCallsEndsThem) {
  constexpr int kParked = 40;
  std::vector<Pipe> pipes(kParked);
  Waiter handler(pipes);
  std::vector<Client> clients;
  {
    RunningServer server(handler);
    for (int i = 0; i < kParked; ++i) {
      auto c = Client::Dial(server.Port());
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Send(RequestText("GET", fmt::format("/wait/{}", i))));
      clients.push_back(std::move(*c));
    }
    ASSERT_TRUE(handler.WaitParked(kParked));
  }
  // A call waiting on a thread keeps its worker, and the calls parked on it, until it returns: its pipe lets
  // it go. The parked ones never see theirs, as no loop runs any more.
  for (const Pipe& p : pipes) p.Signal();
  for (const auto until = Clock::now() + 30s; handler.resumed_.load() < kParked && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(handler.resumed_.load(), kParked);
  EXPECT_GE(handler.cancelled_.load(), kParked * 9 / 10);
  for (Client& c : clients) EXPECT_TRUE(c.WaitClosed());
}

// "/wait" posts a write to pipe 0 to its own loop, which only a loop that goes on without the call runs, and waits
// for it: the call parks and is resumed by the loop's owner. It then tells the call state it was resumed in, and
// returns once let go.
class ResumedThenHeld : public Handler {
 public:
  explicit ResumedThenHeld(Pipe& pipe) : pipe_(pipe) {}
  void ServeHTTP(Response& w, const Request&) override {
    const bool before = WaitsOnLoop();
    worker->GetLoop().Post([this] { pipe_.Signal(); });
    const int got = WaitReady(pipe_.fds[0], POLLIN, std::nullopt);
    parked.set_value(before && got == POLLIN);
    resumedIn.set_value(worker->CallState().load());
    letGo.get_future().wait();
    w.Write("resumed");
  }
  std::promise<bool> parked;
  std::promise<std::uint64_t> resumedIn;
  std::promise<void> letGo;
  Worker* worker = nullptr;

 private:
  Pipe& pipe_;
};

// The loop is taken from a parked call after its resumption, by a taker that is preempted between moving the call
// state on and moving the loop's turn on (Worker::TakeFromCall does both, on the monitor or a spare). The thread
// that resumed the call must not go back to the loop, whose new owner it cannot see yet, once the call is done:
// the two would run it at once. A worker of the test's own, without a crew: nothing else takes the loop, and the
// test is the taker, held between its two steps.
TEST(Parking, AResumedCallTakenOverKeepsItsResumerOffTheLoopUntilTheTurnMoves) {
  Pipe pipe;
  auto draining = std::make_shared<std::atomic<bool>>(false);
  ResumedThenHeld handler(pipe);
  auto made = Worker::Make(handler, draining);
  ASSERT_TRUE(made);
  std::shared_ptr<Worker> worker = std::move(*made);
  Worker* const raw = worker.get();
  handler.worker = raw;

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  raw->Adopt(sv[0]);
  const std::string request = RequestText("GET", "/wait");
  ASSERT_EQ(::write(sv[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));

  // Each owner runs the loop as a runner thread does.
  const auto own = [raw](std::uint64_t turn) {
    return std::async(std::launch::async, [raw, turn] {
      const Loop::End end = RunOnStrand(*raw, turn);
      EndThreadStrands();
      return end;
    });
  };
  auto oldOwner = own(raw->GetLoop().CurrentTurn());
  auto parked = handler.parked.get_future();
  ASSERT_EQ(parked.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(parked.get()) << "the call did not park";
  const std::uint64_t seen = handler.resumedIn.get_future().get();
  ASSERT_EQ(seen & (Worker::kCallStep - 1), Worker::kInCall);

  // The taker's first step; what the loop runs from here on must be run by its new owner.
  std::uint64_t expected = seen;
  ASSERT_TRUE(
      raw->CallState().compare_exchange_strong(expected, (seen & ~(Worker::kCallStep - 1)) + Worker::kCallStep));
  std::promise<std::uint64_t> ranOn;
  raw->GetLoop().Post([&ranOn, raw] { ranOn.set_value(raw->GetLoop().CurrentTurn()); });
  std::future<std::uint64_t> ran = ranOn.get_future();
  handler.letGo.set_value();
  // The old owner, going on, would run what was posted at once; time enough for that, not a bound on anything.
  EXPECT_EQ(ran.wait_for(200ms), std::future_status::timeout) << "the resumer went on with a loop it had lost";

  // The taker's second step, and the new owner. What is posted then wakes an old owner that went back to wait in
  // epoll, so that it sees the loop gone.
  const std::uint64_t turn = raw->GetLoop().HandOver();
  raw->GetLoop().Post([] {});
  EXPECT_EQ(oldOwner.get(), Loop::End::kHandedOver);
  auto newOwner = own(turn);
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ran.get(), turn) << "what was posted ran under the turn the loop was taken from";
  char answer[512];
  pollfd readable{sv[1], POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 30'000), 1);
  const ssize_t n = ::read(sv[1], answer, sizeof answer);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(answer, static_cast<std::size_t>(n)).ends_with("resumed"));
  raw->Halt();
  EXPECT_EQ(newOwner.get(), Loop::End::kStopped);
  worker.reset();
  ::close(sv[1]);
}

}  // namespace
}  // namespace quarn::httpserver
