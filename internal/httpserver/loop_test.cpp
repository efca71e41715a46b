#include "internal/httpserver/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quarn::httpserver {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Loop> makeLoop() {
  auto made = Loop::Make();
  EXPECT_TRUE(made) << made.error().Text();
  return made ? std::move(*made) : nullptr;
}

TEST(Loop, RunsWhatOtherThreadsPostInOrderAndStops) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop->Post([&ran, i] { ran.push_back(i); });
    loop->Post([&] { loop->Stop(); });
  });
  EXPECT_EQ(loop->Run(loop->CurrentTurn()), Loop::End::kStopped);
  poster.join();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
}

TEST(Loop, FiresTimersInTheOrderOfTheirTimesAndNotCancelledOnes) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  std::vector<int> fired;
  Loop::Timer late([&] {
    fired.push_back(2);
    loop->Stop();
  });
  Loop::Timer early([&] { fired.push_back(1); });
  Loop::Timer cancelled([&] { fired.push_back(3); });
  const auto start = Clock::now();
  loop->Arm(late, start + 30ms);
  loop->Arm(early, start + 10ms);
  loop->Arm(cancelled, start + 20ms);
  loop->Cancel(cancelled);
  EXPECT_EQ(loop->Run(loop->CurrentTurn()), Loop::End::kStopped);
  EXPECT_GE(Clock::now() - start, 30ms) << "a timer fired early";
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_FALSE(late.Armed());
}

// A descriptor watched by the loop: counts its events, and may do something on the first.
struct Readable final : Loop::Watcher {
  Readable() : Loop::Watcher([](Loop::Watcher& self, std::uint32_t) { static_cast<Readable&>(self).onEvents(); }) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  }
  ~Readable() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void onEvents() {
    ++events;
    if (onEvent) onEvent();
  }
  int fds[2] = {-1, -1};
  std::atomic<int> events{0};
  std::function<void()> onEvent;
};

// The first callback's thread is held up and the loop handed over: the descriptors that were ready with it,
// fetched by the old owner, are delivered by the new one, while the old one is still inside its callback.
TEST(Loop, HandsOverWithTheEventsAlreadyFetched) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  constexpr int kReady = 8;
  std::vector<std::unique_ptr<Readable>> watched;
  for (int i = 0; i < kReady; ++i) {
    auto r = std::make_unique<Readable>();
    ASSERT_EQ(loop->Add(r->fds[0], EPOLLIN | EPOLLET, *r), 0);
    watched.push_back(std::move(r));
  }
  // Every descriptor is ready before the loop first looks, so one epoll_wait fetches them all.
  for (auto& r : watched) ASSERT_EQ(::write(r->fds[1], "x", 1), 1);

  std::promise<std::uint64_t> handed;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> allDelivered;
  std::atomic<bool> heldOnce{false};
  std::atomic<int> total{0};
  for (auto& r : watched) {
    r->onEvent = [&, released] {
      if (!heldOnce.exchange(true)) {
        // The thread in this callback gives the loop away and waits, as a blocked handler call's does.
        handed.set_value(loop->HandOver());
        released.wait();
        return;
      }
      if (++total == kReady - 1) allDelivered.set_value();
    };
  }
  const std::uint64_t first = loop->CurrentTurn();
  auto oldOwner = std::async(std::launch::async, [&] { return loop->Run(first); });
  const std::uint64_t turn = handed.get_future().get();
  auto newOwner = std::async(std::launch::async, [&] { return loop->Run(turn); });
  EXPECT_EQ(allDelivered.get_future().wait_for(10s), std::future_status::ready)
      << "events fetched by the old owner were lost";
  release.set_value();
  EXPECT_EQ(oldOwner.get(), Loop::End::kHandedOver);
  loop->Stop();
  EXPECT_EQ(newOwner.get(), Loop::End::kStopped);
  int events = 0;
  for (auto& r : watched) events += r->events;
  EXPECT_EQ(events, kReady) << "a descriptor was delivered twice or not at all";
}

// A turn queued by a callback runs after the descriptors that were ready, and once however often it is queued.
TEST(Loop, RunsATurnOnceAfterTheReadyDescriptors) {
  auto loop = makeLoop();
  ASSERT_TRUE(loop);
  std::vector<std::string> order;
  struct Step final : Loop::Turn {
    Step() : Loop::Turn([](Loop::Turn& self) { static_cast<Step&>(self).f(); }) {}
    std::function<void()> f;
  } step;
  step.f = [&] {
    order.push_back("turn");
    loop->Stop();
  };
  Readable r;
  ASSERT_EQ(loop->Add(r.fds[0], EPOLLIN | EPOLLET, r), 0);
  r.onEvent = [&] { order.push_back("ready"); };
  loop->Post([&] {
    order.push_back("posted");
    loop->Defer(step);
    loop->Defer(step);
    ASSERT_EQ(::write(r.fds[1], "x", 1), 1);
  });
  EXPECT_EQ(loop->Run(loop->CurrentTurn()), Loop::End::kStopped);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "ready", "turn"}));
}

}  // namespace
}  // namespace quarn::httpserver
