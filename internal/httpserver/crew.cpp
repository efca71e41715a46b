// The threads that run the workers, and the watch that hands a worker held up in a handler call to another.
#include "internal/httpserver/crew.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace quarn::httpserver {
namespace {

// The watch takes a worker from a call that it finds on two looks in a row, and looks again kRelook after
// any look that found a call, so that a blocked call holds up its worker's other connections until the next
// regular look plus kRelook. Each look is a wake-up on the workers' cores, so the regular interval follows
// the rate of hand-overs: the square root of a wake-up's cost over that rate, which keeps what the wake-ups
// cost and what the hold-ups cost in balance, within kShortestTick and kBusyTick while handlers are called,
// and kIdleTick while none is. A server whose calls never block pays for about a thousand wake-ups a second;
// one whose calls block a hundred times a second holds up a worker for about 0.3 ms per blocked call.
constexpr std::chrono::nanoseconds kRelook = std::chrono::microseconds(50);
constexpr std::chrono::nanoseconds kShortestTick = std::chrono::microseconds(50);
constexpr std::chrono::nanoseconds kBusyTick = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds kIdleTick = std::chrono::milliseconds(10);
constexpr double kWakeUpSeconds = 5e-6;
// A call found on two looks is taken over only when its thread waits in the kernel: one that is running is
// busy, or was only preempted, and gets this long before it is taken over all the same.
constexpr std::chrono::nanoseconds kLongCall = std::chrono::milliseconds(10);
// Over which the rate of hand-overs is counted.
constexpr std::chrono::nanoseconds kRateWindow = std::chrono::milliseconds(100);
// The kernel may wake a sleeper this much late (50 us unless set), which would double the shortest looks.
constexpr unsigned long kWatchTimerSlackNs = 5000;

}  // namespace

struct Crew::State {
  struct Runner {
    std::thread thread;
    Worker* worker = nullptr;  // the worker it is to run or runs, or whose call it is still in
    std::size_t index = 0;     // of that worker
    bool inCall = false;       // its call was taken over: it is no longer the worker's
    bool retire = false;       // a spare that is not needed any more
    std::condition_variable wake;
    std::list<Runner>::iterator self;
  };

  std::mutex mu;
  std::condition_variable ownersLeft;
  std::condition_variable watchWake;
  std::vector<std::shared_ptr<Worker>> workers;
  std::vector<Runner*> owners;  // for each worker, the runner that runs it; null once it has stopped
  std::list<Runner> runners;
  std::vector<Runner*> spare;
  std::size_t inCalls = 0;         // runners inside calls that were taken over
  std::vector<std::thread> ended;  // of runners that were not needed any more, to be joined
  std::thread watch;
  bool stopping = false;  // the workers are halted, and nothing is handed over any more
  bool closed = false;    // every worker has stopped; spare runners and the watch end
};

namespace {

using State = Crew::State;
using Runner = State::Runner;

void runnerMain(std::shared_ptr<State> st, Runner* r) {
  Scratch scratch;
  std::unique_lock lock(st->mu);
  for (;;) {
    r->wake.wait(lock, [&] { return r->worker != nullptr || st->closed || r->retire; });
    if (r->retire && !st->closed) break;
    if (r->worker == nullptr) return;
    Worker& w = *r->worker;
    lock.unlock();
    const bool takenOver = w.Run(scratch);
    lock.lock();
    if (!takenOver) {
      st->owners[r->index] = nullptr;
      st->ownersLeft.notify_all();
    }
    r->worker = nullptr;
    if (r->inCall) --st->inCalls;
    r->inCall = false;
    if (st->stopping) return;  // Stop joins it, or has let it go while it was in its call
    // As many spares are kept as there are workers, and one more for each call taken over that still
    // blocks, so that a steady flow of blocking calls creates no threads; those beyond, after a burst, end
    // here or at the watch's next count.
    if (st->spare.size() >= st->workers.size() + st->inCalls) break;
    st->spare.push_back(r);
  }
  st->ended.push_back(std::move(r->thread));
  st->runners.erase(r->self);
}

// With st->mu held.
Runner* startRunner(const std::shared_ptr<State>& st) {
  Runner& r = st->runners.emplace_back();
  r.self = std::prev(st->runners.end());
  try {
    r.thread = std::thread(runnerMain, st, &r);
  } catch (...) {
    st->runners.erase(r.self);
    throw;
  }
  return &r;
}

// With st->mu held: gives worker i, whose thread has been inside the call that mark names since the last
// tick, to another thread. The thread is found first, so that the call is only taken over when the worker
// can go on at once; without one the worker waits for its call, and the next tick tries again. Returns
// whether it handed the worker over.
bool handOver(const std::shared_ptr<State>& st, std::size_t i, std::uint64_t mark) {
  Runner* next = nullptr;
  if (!st->stopping) {
    if (!st->spare.empty()) {
      next = st->spare.back();
      st->spare.pop_back();
    } else {
      try {
        next = startRunner(st);
      } catch (const std::system_error&) {
        return false;
      }
    }
  }
  if (!st->workers[i]->TakeFromCall(mark)) {  // the call returned meanwhile
    if (next != nullptr) st->spare.push_back(next);
    return false;
  }
  st->owners[i]->inCall = true;
  ++st->inCalls;
  st->owners[i] = next;
  if (next == nullptr) {
    st->ownersLeft.notify_all();
    return true;
  }
  next->worker = st->workers[i].get();
  next->index = i;
  next->wake.notify_one();
  return true;
}

// Whether the thread waits in the kernel, which is also what is assumed when that cannot be told.
bool waiting(pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return true;
  // "tid (name) state ...", where the name may hold anything, parentheses too.
  const std::string_view text(stat, static_cast<std::size_t>(n));
  const std::size_t close = text.rfind(')');
  return close == std::string_view::npos || close + 2 >= text.size() || text[close + 2] != 'R';
}

// The regular interval between looks, for handedOver hand-overs in the last kRateWindow.
std::chrono::nanoseconds tickFor(int handedOver, bool called) {
  if (handedOver == 0) return called ? kBusyTick : kIdleTick;
  const double rate = handedOver / std::chrono::duration<double>(kRateWindow).count();
  const auto tick = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::sqrt(kWakeUpSeconds / rate)));
  return std::clamp(tick, kShortestTick, kBusyTick);
}

void watchMain(std::shared_ptr<State> st) {
  ::prctl(PR_SET_TIMERSLACK, kWatchTimerSlackNs);
  std::vector<std::uint64_t> seen(st->workers.size(), 0);
  std::vector<std::chrono::steady_clock::time_point> since(st->workers.size());  // when seen[i] was first seen
  std::chrono::nanoseconds tick = kBusyTick, wait = tick;
  auto windowStart = std::chrono::steady_clock::now();
  int handedOver = 0;
  bool called = false;
  std::unique_lock lock(st->mu);
  while (!st->closed) {
    st->watchWake.wait_for(lock, wait);
    if (st->closed) break;
    if (!st->ended.empty()) {
      std::vector<std::thread> ended = std::move(st->ended);
      st->ended.clear();
      lock.unlock();
      for (std::thread& t : ended) t.join();  // they have ended, or are just about to
      lock.lock();
    }
    bool newCalls = false;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < st->workers.size(); ++i) {
      Worker& w = *st->workers[i];
      const std::uint64_t mark = w.CallMark();
      const bool inCall = (mark & 1) != 0;
      called = called || inCall || mark != seen[i];
      if (inCall && mark != seen[i]) {
        newCalls = true;
        since[i] = now;
      } else if (inCall && (now - since[i] >= kLongCall || waiting(w.RunningThread())) && handOver(st, i, mark)) {
        ++handedOver;
      }
      seen[i] = mark;
    }
    if (now - windowStart >= kRateWindow) {
      tick = tickFor(handedOver, called);
      // The spares beyond what the calls blocked now may need, left after a burst of them, end.
      while (st->spare.size() > st->workers.size() + st->inCalls) {
        st->spare.back()->retire = true;
        st->spare.back()->wake.notify_one();
        st->spare.pop_back();
      }
      windowStart = now;
      handedOver = 0;
      called = false;
    }
    wait = newCalls ? kRelook : tick;
  }
}

}  // namespace

Crew::Crew(std::vector<std::shared_ptr<Worker>> workers) : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.workers = std::move(workers);
  st.owners.assign(st.workers.size(), nullptr);
  std::unique_lock lock(st.mu);
  try {
    for (std::size_t i = 0; i < st.workers.size(); ++i) {
      Runner* r = startRunner(state_);
      r->worker = st.workers[i].get();
      r->index = i;
      st.owners[i] = r;
    }
    st.watch = std::thread(watchMain, state_);
  } catch (...) {
    lock.unlock();
    Stop();
    throw;
  }
}

Crew::~Crew() { Stop(); }

void Crew::Stop() {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.closed) return;
  st.stopping = true;
  for (const auto& w : st.workers) w->Halt();
  // A thread held up in a call is taken off its worker by the watch within a tick or two.
  st.ownersLeft.wait(lock, [&] { return std::ranges::all_of(st.owners, [](Runner* r) { return r == nullptr; }); });
  st.closed = true;
  st.watchWake.notify_all();
  for (Runner& r : st.runners) r.wake.notify_all();
  lock.unlock();
  if (st.watch.joinable()) st.watch.join();

  lock.lock();
  std::vector<std::thread> threads = std::move(st.ended);
  st.ended.clear();
  for (Runner& r : st.runners) {
    // One inside a call may never come back; the state it still needs is shared with it.
    if (r.inCall) {
      if (r.thread.joinable()) r.thread.detach();
    } else if (r.thread.joinable()) {
      threads.push_back(std::move(r.thread));
    }
  }
  lock.unlock();
  for (std::thread& t : threads) t.join();
}

}  // namespace quarn::httpserver
