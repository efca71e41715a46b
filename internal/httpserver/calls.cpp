// Handler calls, the blocking scope, and the hand-over of a worker whose thread is held up in a call.
//
// A call runs inline on the thread that runs its worker's loop (on a strand of that thread, fibers.cpp, where a
// call that waits through blocking.h parks without leaving the thread) and costs a store and a compare-and-swap
// on a word of the worker's (CallState). Two things hand the loop to another thread while the call goes on:
//  - a BlockingScope that the call enters marks the word released and wakes a spare thread, which takes the
//    loop at once unless the scope has ended first and taken it back;
//  - the monitor looks at every worker's word while calls are being made, and takes the loop from a call
//    that it finds on two looks in a row whose thread has spent most of that time off the CPU. The looks
//    come every kShortestLook (20 us) right after a hand-over, and slow down to every kLongestLook (400 us)
//    while none is needed: an unannounced call that waits is handed over 20 us to 800 us after it began, and
//    the calls of a burst that all block are handed over one after another within tens of microseconds each.
//    A call that keeps its thread busy is handed over after kBusyCall. A thread that the kernel preempted in
//    a call looks like one that waits, and is handed over as well: the worker goes on under another thread.
// Whoever moves the word on owns the loop; the thread in the call then touches only its connection, hands it
// back through the loop once the call returns, and becomes a spare. Spares are kept up to the number of
// workers; the others end after kSpareIdle. The monitor sleeps, waking nobody, while no call is made.
#include "internal/httpserver/calls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/httpserver/blocking.h"
#include "internal/httpserver/detail.h"
#include "internal/httpserver/fibers.h"
#include "internal/logging/log.h"

namespace quarn::httpserver {
namespace {

// The interval between looks: the shortest right after a hand-over, doubled after every kLooksPerStep looks
// that handed nothing over, up to the longest.
constexpr auto kShortestLook = std::chrono::microseconds(20);
constexpr auto kLongestLook = std::chrono::microseconds(400);
constexpr int kLooksPerStep = 10;
// A call that keeps its thread on the CPU is handed over only after this long.
constexpr auto kBusyCall = std::chrono::milliseconds(10);
// The monitor goes to sleep after this many looks in a row that saw no call at all.
constexpr int kQuietLooks = 100;
constexpr auto kSpareIdle = std::chrono::milliseconds(500);
// The kernel may wake a sleeper this much late (50 us unless set), which would stretch the looks.
constexpr unsigned long kMonitorTimerSlackNs = 5000;

// The address of the socket's peer, also once the peer has reset the connection, when getpeername refuses to
// tell it (the kernel still knows it, and gives it to SO_PEERNAME, whose buffer must not be longer than the
// address); false when neither tells.
bool peerOf(int fd, sockaddr_storage& addr) {
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) return true;
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERNAME, &addr, &len) == 0;
}

// "127.0.0.1:54321", "[::1]:54321", written to out without allocating; its size.
std::size_t formatPeer(int fd, char (&out)[56]) {
  constexpr std::string_view kUnknown = "unknown";
  sockaddr_storage addr{};
  char host[INET6_ADDRSTRLEN] = {};
  const char* format = "{}:{}";
  unsigned port = 0;
  if (!peerOf(fd, addr)) {
    host[0] = '\0';
  } else if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const char*>(&in6->sin6_addr) + 12, host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      format = "[{}]:{}";
    }
  }
  if (host[0] == '\0') return std::copy(kUnknown.begin(), kUnknown.end(), out) - out;
  const auto r = fmt::format_to_n(out, sizeof out, fmt::runtime(format), host, port);
  return std::min(r.size, sizeof out);
}

std::string peerAddress(int fd) {
  char text[56];
  return std::string(text, formatPeer(fd, text));
}

}  // namespace

Worker::CallResult Worker::call(Conn& c, Scratch& s) {
  const std::uint64_t state = (call_.load(std::memory_order_relaxed) & ~(kCallStep - 1)) + kCallStep + kInCall;
  c.inCall = true;
  // Sequentially consistent with the monitor's going to sleep: either it sees this call, or this sees it
  // asleep and wakes it.
  call_.store(state, std::memory_order_seq_cst);
  if (monitorAsleep != nullptr && monitorAsleep->load(std::memory_order_seq_cst)) wakeMonitor();
  // The site is that of the strand the call runs on, which may go on on another thread after parking (fibers.cpp);
  // a call resumed after parking leaves it as its resumer set it, for the requests it answers afterwards.
  CallSite& site = RunningSite();
  site = CallSite{this, state, 0};
  const bool returned = invoke(c, s);
  std::uint64_t expected = state;
  // Whichever of this thread and a taker moves the state on owns the loop from here.
  const bool kept =
      call_.compare_exchange_strong(expected, state - kInCall, std::memory_order_acq_rel, std::memory_order_acquire);
  if (kept) {
    c.inCall = false;
    site.worker = nullptr;
  }
  return {returned, !kept};
}

bool Worker::invoke(Conn& c, Scratch& s) {
  try {
    if (s.errorStatus != 0) {
      handler_.ServeError(s.response, s.request, s.errorStatus);
    } else {
      handler_.ServeHTTP(s.response, s.request);
    }
    return true;
  } catch (const std::exception& e) {
    // A handler must not take the thread down with it; its connection ends, everything else goes on.
    logging::Info(fmt::format("http: panic serving {}: {}", peerAddress(c.fd), e.what()));
  } catch (...) {
    logging::Info(fmt::format("http: panic serving {}: unknown exception", peerAddress(c.fd)));
  }
  return false;
}

bool Worker::askLimit(Conn& c, Scratch& s, std::optional<std::size_t>& limit) {
  try {
    limit = handler_.BodyLimit(s.request);
    return true;
  } catch (const std::exception& e) {
    logging::Info(fmt::format("http: panic serving {}: {}", peerAddress(c.fd), e.what()));
  } catch (...) {
    logging::Info(fmt::format("http: panic serving {}: unknown exception", peerAddress(c.fd)));
  }
  return false;
}

void Worker::peerText(Conn& c, Scratch& s) {
  if (c.peerSize == 0) c.peerSize = static_cast<std::uint8_t>(formatPeer(c.fd, c.peer));
  s.peer = std::string_view(c.peer, c.peerSize);
}

bool Worker::TakeFromCall(std::uint64_t seen, std::uint64_t& turn) {
  if ((seen & (kCallStep - 1)) == kNoCall) return false;
  std::uint64_t expected = seen;
  if (!call_.compare_exchange_strong(expected, (seen & ~(kCallStep - 1)) + kCallStep, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
    return false;
  }
  turn = loop_->HandOver();
  return true;
}

void Worker::awaitNewOwner(std::uint64_t turn) {
  // The taker moves the turn on right after its compare-and-swap; this waits only if it was preempted there.
  while (loop_->CurrentTurn() == turn) std::this_thread::yield();
}

BlockingScope::BlockingScope() noexcept {
  CallSite* const site = &RunningSite();
  if (site->worker == nullptr || site->depth++ > 0) return;
  Worker& w = *site->worker;
  std::uint64_t expected = site->state;
  // Fails when the call was taken over already.
  if (!w.CallState().compare_exchange_strong(expected, site->state - Worker::kInCall + Worker::kReleased,
                                             std::memory_order_acq_rel, std::memory_order_relaxed)) {
    return;
  }
  entered_ = true;
  if (w.offer) w.offer(w, site->state - Worker::kInCall + Worker::kReleased);
}

BlockingScope::~BlockingScope() {
  CallSite* const site = &RunningSite();
  if (site->worker == nullptr) return;
  --site->depth;
  if (!entered_) return;
  // Takes the loop back unless a spare has taken it meanwhile.
  std::uint64_t expected = site->state - Worker::kInCall + Worker::kReleased;
  site->worker->CallState().compare_exchange_strong(expected, site->state, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed);
}

struct Crew::State : std::enable_shared_from_this<Crew::State> {
  struct Runner {
    pthread_t thread{};
    void* stack = nullptr;
    std::condition_variable wake;
    // The task given to it: run worker's loop, for turn, or first take it from the call in state expect.
    bool hasTask = false;
    std::size_t worker = 0;
    std::uint64_t expect = 0;
    std::uint64_t turn = 0;
    bool busy = false;    // running a loop, or in a call of one
    bool orphan = false;  // left in a call by Stop, which does not join it
    std::list<Runner>::iterator self;
  };

  std::mutex mu;
  std::condition_variable ownersLeft;
  std::condition_variable monitorWake;
  std::vector<std::shared_ptr<Worker>> workers;
  std::vector<Runner*> owners;  // for each worker, the runner that holds its loop; null once it has stopped
  std::list<Runner> runners;
  std::vector<Runner*> spare;
  std::vector<Runner*> ended;  // to be joined
  std::size_t threads = 0;
  std::atomic<bool> monitorAsleep{false};
  pthread_t monitor{};
  bool monitorStarted = false;
  bool starved = false;  // a hand-over found no thread, and that was logged
  bool trimDue = false;  // threads ended since the memory was last given back
  bool stopping = false;
  bool closed = false;
};

namespace {

using State = Crew::State;
using Runner = State::Runner;

struct RunnerStart {
  std::shared_ptr<State> st;
  Runner* r;
};

void* runnerMain(void* arg);

// With st.mu held: a thread became spare, or a new one could be had.
void threadsAvailable(State& st) {
  if (!st.starved) return;
  st.starved = false;
  logging::Info("http: threads can be had again; blocked workers are handed over again");
}

void unmapStack(Runner& r) {
  if (r.stack != nullptr) ::munmap(r.stack, kStackSize + kGuardSize);
  r.stack = nullptr;
}

// With st->mu held: a new runner, or the reason why there is none.
Runner* startRunner(const std::shared_ptr<State>& st, std::string& reason) {
  if (st->threads >= kMaxThreads) {
    reason = fmt::format("the server's bound of {} threads is reached", kMaxThreads);
    return nullptr;
  }
  void* stack = ::mmap(nullptr, kStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    reason = fmt::format("mapping a thread stack: {}", std::strerror(errno));
    return nullptr;
  }
  ::mprotect(stack, kGuardSize, PROT_NONE);
  Runner& r = st->runners.emplace_back();
  r.self = std::prev(st->runners.end());
  r.stack = stack;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char*>(stack) + kGuardSize, kStackSize);
  auto* start = new RunnerStart{st, &r};
  const int err = pthread_create(&r.thread, &attr, runnerMain, start);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete start;
    unmapStack(r);
    st->runners.erase(r.self);
    reason = fmt::format("creating a thread: {}", std::strerror(err));
    return nullptr;
  }
  ++st->threads;
  threadsAvailable(*st);
  return &r;
}

// With st->mu held: a spare runner, or a new one; logs the first failure of an episode, and its end.
Runner* nextRunner(const std::shared_ptr<State>& st) {
  if (!st->spare.empty()) {
    Runner* r = st->spare.back();
    st->spare.pop_back();
    return r;
  }
  std::string reason;
  Runner* r = startRunner(st, reason);
  if (r == nullptr && !st->starved) {
    st->starved = true;
    logging::Info(
        fmt::format("http: no thread to take over a blocked worker: {}; its connections wait for its call", reason));
  }
  return r;
}

void give(Runner& r, std::size_t worker, std::uint64_t expect, std::uint64_t turn) {
  r.hasTask = true;
  r.worker = worker;
  r.expect = expect;
  r.turn = turn;
  r.busy = true;
  r.wake.notify_one();
}

// With st->mu held: takes worker i's loop from the call in state seen and gives it to another thread. The
// thread is found first, so that the call is taken over only when the loop can go on at once. Returns whether
// it handed the loop over.
bool handOver(const std::shared_ptr<State>& st, std::size_t i, std::uint64_t seen) {
  if (st->stopping) return false;
  Runner* next = nextRunner(st);
  if (next == nullptr) return false;
  std::uint64_t turn = 0;
  if (!st->workers[i]->TakeFromCall(seen, turn)) {  // the call returned meanwhile
    st->spare.push_back(next);
    return false;
  }
  st->owners[i] = next;
  give(*next, i, 0, turn);
  return true;
}

// On the thread of a call that entered a BlockingScope: a spare, woken now, takes the loop unless the scope
// has taken it back by then.
void offer(const std::shared_ptr<State>& st, std::size_t i, std::uint64_t released) {
  std::lock_guard lock(st->mu);
  if (st->stopping) return;
  Runner* next = nextRunner(st);
  if (next == nullptr) return;
  give(*next, i, released, 0);
}

void* runnerMain(void* arg) {
  std::unique_ptr<RunnerStart> start(static_cast<RunnerStart*>(arg));
  const std::shared_ptr<State> st = std::move(start->st);
  Runner* const r = start->r;
  start.reset();
  // Made at once, so that a hand-over to a spare allocates nothing.
  detail::WarmJSONWriter();
  PrepareThreadStrands();
  std::unique_lock lock(st->mu);
  for (;;) {
    if (!r->hasTask) {
      if (st->closed || st->stopping) break;
      if (st->spare.size() > st->workers.size()) {
        // Beyond the spares kept: ends after a while without work.
        if (!r->wake.wait_for(lock, kSpareIdle, [&] { return r->hasTask || st->closed || st->stopping; }) &&
            st->spare.size() > st->workers.size()) {
          std::erase(st->spare, r);
          break;
        }
      } else {
        r->wake.wait(lock, [&] { return r->hasTask || st->closed || st->stopping; });
      }
      continue;
    }
    r->hasTask = false;
    const std::size_t i = r->worker;
    Worker& w = *st->workers[i];
    std::uint64_t turn = r->turn;
    const std::uint64_t expect = r->expect;
    lock.unlock();
    const bool took = expect == 0 || w.TakeFromCall(expect, turn);
    if (!took) {
      lock.lock();
      r->busy = false;
      st->spare.push_back(r);
      threadsAvailable(*st);
      continue;
    }
    if (expect != 0) {
      lock.lock();
      st->owners[i] = r;
      lock.unlock();
    }
    const Loop::End end = RunOnStrand(w, turn);
    lock.lock();
    r->busy = false;
    if (end == Loop::End::kStopped && st->owners[i] == r) {
      st->owners[i] = nullptr;
      st->ownersLeft.notify_all();
    }
    if (st->stopping) break;
    st->spare.push_back(r);
    threadsAvailable(*st);
  }
  EndThreadStrands();
  --st->threads;
  if (r->orphan) {
    // Stop has gone: nobody joins this thread. Its stack stays mapped, as the thread is still on it.
    pthread_detach(pthread_self());
    st->runners.erase(r->self);
  } else if (!st->closed) {
    st->ended.push_back(r);
    st->trimDue = true;
    st->monitorWake.notify_all();
  }  // else Stop joins it
  return nullptr;
}

// With st->mu held, which it lets go meanwhile: joins the runners that have ended and unmaps their stacks.
void joinEnded(State& st, std::unique_lock<std::mutex>& lock) {
  while (!st.ended.empty()) {
    std::vector<Runner*> ended = std::move(st.ended);
    st.ended.clear();
    lock.unlock();
    for (Runner* r : ended) {
      pthread_join(r->thread, nullptr);
      unmapStack(*r);
    }
    lock.lock();
    for (Runner* r : ended) st.runners.erase(r->self);
  }
}

void* monitorMain(void* arg) {
  const std::shared_ptr<State> st = std::move(*static_cast<std::shared_ptr<State>*>(arg));
  delete static_cast<std::shared_ptr<State>*>(arg);
  ::prctl(PR_SET_TIMERSLACK, kMonitorTimerSlackNs);
  const std::size_t n = st->workers.size();
  std::vector<std::uint64_t> seen(n, 0);
  std::vector<Clock::time_point> since(n);   // when seen[i] was first seen
  std::vector<Clock::duration> cpuSince(n);  // the CPU time of the call's thread then
  Clock::duration look = kLongestLook;
  int looksAtThisPace = 0;
  int quiet = 0;
  std::unique_lock lock(st->mu);
  while (!st->closed) {
    joinEnded(*st, lock);
    if (st->closed) break;
    // Once a burst's threads have ended, the memory they used goes back to the system.
    if (st->trimDue && st->spare.size() <= n && st->ended.empty()) {
      st->trimDue = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
    bool calls = false;
    const Clock::time_point now = Clock::now();
    bool handed = false;
    for (std::size_t i = 0; i < n; ++i) {
      Worker& w = *st->workers[i];
      const std::uint64_t state = w.CallState().load(std::memory_order_acquire);
      const bool inCall = (state & (Worker::kCallStep - 1)) != Worker::kNoCall;
      if (state != seen[i]) {
        calls = true;
        seen[i] = state;
        since[i] = now;
        if (inCall) cpuSince[i] = w.RunningCPUTime();
        continue;
      }
      if (!inCall) continue;
      calls = true;
      const Clock::duration ran = now - since[i];
      // A call that announced its wait has a spare on its way; the monitor takes it only when that spare never
      // came (no thread could be had), after kBusyCall as a busy call.
      const bool announced = (state & (Worker::kCallStep - 1)) == Worker::kReleased;
      const bool offCPU = !announced && (w.RunningCPUTime() - cpuSince[i]) * 2 < ran;
      // Only a call that waits unannounced quickens the looks: the next calls of its worker may well wait too.
      if ((ran >= kBusyCall || offCPU) && handOver(st, i, state)) handed = handed || offCPU;
    }
    if (handed) {
      look = kShortestLook;
      looksAtThisPace = 0;
    } else if (++looksAtThisPace >= kLooksPerStep) {
      look = std::min<Clock::duration>(look * 2, kLongestLook);
      looksAtThisPace = 0;
    }
    quiet = calls ? 0 : quiet + 1;
    if (quiet >= kQuietLooks && !st->trimDue) {
      st->monitorAsleep.store(true, std::memory_order_seq_cst);
      bool any = false;
      for (const auto& w : st->workers) {
        any = any || (w->CallState().load(std::memory_order_seq_cst) & (Worker::kCallStep - 1)) != Worker::kNoCall;
      }
      if (!any) {
        st->monitorWake.wait(lock, [&] {
          return !st->monitorAsleep.load(std::memory_order_relaxed) || st->closed || !st->ended.empty();
        });
      }
      st->monitorAsleep.store(false, std::memory_order_relaxed);
      quiet = 0;
      continue;
    }
    st->monitorWake.wait_for(lock, look);
  }
  return nullptr;
}

}  // namespace

errors::Result<std::unique_ptr<Crew>> Crew::Start(std::vector<std::shared_ptr<Worker>> workers) {
  auto st = std::make_shared<State>();
  st->workers = std::move(workers);
  st->owners.assign(st->workers.size(), nullptr);
  State* const raw = st.get();
  for (std::size_t i = 0; i < st->workers.size(); ++i) {
    Worker& w = *st->workers[i];
    // Plain pointers: the workers belong to the state, which lives while any of its threads does.
    w.offer = [raw, i](Worker&, std::uint64_t released) {
      // The runner in the call holds the state.
      offer(raw->shared_from_this(), i, released);
    };
    w.wakeMonitor = [raw] {
      std::lock_guard lock(raw->mu);
      raw->monitorAsleep.store(false, std::memory_order_relaxed);
      raw->monitorWake.notify_all();
    };
    w.monitorAsleep = &st->monitorAsleep;
  }
  auto crew = std::unique_ptr<Crew>(new Crew(st));
  std::unique_lock lock(st->mu);
  for (std::size_t i = 0; i < st->workers.size(); ++i) {
    std::string reason;
    Runner* r = startRunner(st, reason);
    if (r == nullptr) {
      lock.unlock();
      crew->Stop();
      return std::unexpected(errors::Error(fmt::format("starting the workers: {}", reason)));
    }
    st->owners[i] = r;
    give(*r, i, 0, st->workers[i]->GetLoop().CurrentTurn());
  }
  // The spares kept, ready for the first hand-overs; fewer is no failure.
  for (std::size_t i = 0; i < st->workers.size(); ++i) {
    std::string reason;
    if (Runner* r = startRunner(st, reason)) st->spare.push_back(r);
  }
  auto* arg = new std::shared_ptr<State>(st);
  if (const int err = pthread_create(&st->monitor, nullptr, monitorMain, arg); err != 0) {
    delete arg;
    lock.unlock();
    crew->Stop();
    return std::unexpected(errors::Error(fmt::format("starting the monitor: {}", std::strerror(err))));
  }
  st->monitorStarted = true;
  return crew;
}

Crew::~Crew() { Stop(); }

void Crew::Stop() {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.closed) return;
  st.stopping = true;
  for (const auto& w : st.workers) w->Halt();
  for (Runner& r : st.runners) r.wake.notify_all();
  // A loop whose thread is held up in a call is taken from it, for nobody to run.
  for (;;) {
    bool left = true;
    for (std::size_t i = 0; i < st.workers.size(); ++i) {
      if (st.owners[i] == nullptr) continue;
      std::uint64_t turn = 0;
      if (st.workers[i]->TakeFromCall(st.workers[i]->CallState().load(std::memory_order_acquire), turn)) {
        st.owners[i] = nullptr;
      } else {
        left = false;
      }
    }
    if (left) break;
    st.ownersLeft.wait_for(lock, std::chrono::milliseconds(1));
  }
  st.closed = true;
  st.monitorWake.notify_all();
  for (Runner& r : st.runners) r.wake.notify_all();
  lock.unlock();
  if (st.monitorStarted) pthread_join(st.monitor, nullptr);

  lock.lock();
  // Every runner not in a call ends now; one in a call ends on its own once the call returns.
  std::vector<Runner*> joinable = std::move(st.ended);
  st.ended.clear();
  for (Runner& r : st.runners) {
    if (r.busy) {
      r.orphan = true;
    } else if (std::find(joinable.begin(), joinable.end(), &r) == joinable.end()) {
      joinable.push_back(&r);
    }
  }
  lock.unlock();
  for (Runner* r : joinable) {
    pthread_join(r->thread, nullptr);
    unmapStack(*r);
  }
  // No thread runs a loop from here on: the calls parked on them end now, not once the workers go with the last
  // thread still in a call, which may well be waiting for what a parked call holds.
  for (const auto& w : st.workers) w->CloseParking();
  lock.lock();
  for (Runner* r : joinable) st.runners.erase(r->self);
}

}  // namespace quarn::httpserver
