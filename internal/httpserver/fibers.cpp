// Strands, the fibers that run the workers' loops and their handler calls, and the parking of a call on its
// worker's loop.
//
// A runner thread runs a worker's loop on a strand, and the handler's calls inline on it. A call that waits
// (WaitReady, Wakeup::Wait) is parked: it ends its part of the worker's call state as a hand-over does,
// registers what it waits for with the loop, and switches to a spare strand of the same thread, which runs the
// loop from there on with a scratch of its own, exactly as a spare thread would after a hand-over (calls.cpp);
// the parked call keeps its connection, request and scratch. Once the descriptor is ready, the deadline passes
// or the wake-up comes, the loop's owner switches to the parked strand from inside that callback: the call goes
// on as a call of the owner's (the monitor watches it, a BlockingScope releases it), and when it parks again,
// or finishes and hands its connection back through the loop as a thread whose call was taken over does, the
// callback returns. A statement so costs two switches between stacks and no thread wake-up. A parked strand may
// be resumed on another thread, when the loop was handed to one meanwhile; so what runs on strands reaches its
// thread_local state through calls that are never inlined.
#include "internal/httpserver/fibers.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "internal/httpserver/calls.h"
#include "internal/httpserver/worker.h"

namespace quarn::httpserver {

namespace bc = boost::context;

// Something that runs on a stack of its own: a thread on its own stack, or a strand.
struct Context {
  bc::fiber saved;  // its state while something else runs
  CallSite site;
  bool strand = false;
#if defined(__SANITIZE_ADDRESS__)
  const void* stackBottom = nullptr;
  std::size_t stackSize = 0;
  void* fakeStack = nullptr;
#endif
#if defined(__SANITIZE_THREAD__)
  void* tsan = nullptr;
#endif
};

struct Strand final : Context {
  Scratch scratch;
  // Its task: run worker's loop from turn; end is how that ended.
  Worker* worker = nullptr;
  std::uint64_t turn = 0;
  Loop::End end = Loop::End::kStopped;
  Context* resumer = nullptr;  // what it switches to when it parks on its own loop's callback, or has done its task
  bool resumedByLoop = false;  // its resumer is a callback of the loop it was parked on
  bool parked = false;         // it left its resumer by parking again, not by finishing its task
  bool quit = false;
};

namespace {

// At most this many strands at once, spares included: beyond, a call waits on its thread (and a BlockingScope
// or the monitor hands the loop to another thread as before).
constexpr std::size_t kMaxStrands = 4096;
// A runner thread makes kReadySpares ahead, outside calls: a call that parks takes one without the cost of
// making it, which a call can ill afford, as the monitor may take the loop from a call that is slow to park. The
// strands that parked calls finish on are kept for the next ones; a burst's beyond kSparesPerThread are freed as
// they finish. They are not freed later for going unused: the spares' memory is what a thread's share of the
// strands at the busiest moment was, up to that bound.

std::atomic<std::size_t> strands{0};

struct ThreadStrands {
  Context own;
  Context* running = &own;
  Context* switchingFrom = nullptr;  // set by the context that switches away, for its target to keep its state
  Strand* done = nullptr;            // a strand that has just done its task
  std::vector<Strand*> spares;
  bool keepsSpares = false;  // a runner thread; others free a strand as soon as it is done
  bool ready = false;
};

// Never inlined and opaque to the optimiser: after a switch the caller may be on another thread, and the address
// of a thread_local worked out before it would be the old thread's.
[[gnu::noinline]] ThreadStrands& thread() noexcept {
  thread_local ThreadStrands t;
  asm volatile("" ::: "memory");
  if (!t.ready) {
    t.ready = true;
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      pthread_attr_getstack(&attr, &addr, &size);
      t.own.stackBottom = addr;
      t.own.stackSize = size;
      pthread_attr_destroy(&attr);
    }
#endif
#if defined(__SANITIZE_THREAD__)
    t.own.tsan = __tsan_get_current_fiber();
#endif
  }
  return t;
}

// On arriving in self after a switch: keeps the state of the context that switched here.
void arrived([[maybe_unused]] Context& self, bc::fiber&& from) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(self.fakeStack, nullptr, nullptr);
#endif
  ThreadStrands& t = thread();
  if (t.switchingFrom != nullptr) t.switchingFrom->saved = std::move(from);
  t.switchingFrom = nullptr;
}

// Switches the calling thread to to, which is not running; returns once something switches back, maybe on
// another thread.
void switchTo(Context& to) noexcept {
  ThreadStrands& t = thread();
  Context& from = *t.running;
  t.switchingFrom = &from;
  t.running = &to;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&from.fakeStack, to.stackBottom, to.stackSize);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(to.tsan, 0);
#endif
  bc::fiber back = std::move(to.saved).resume();
  arrived(from, std::move(back));
}

void topUp() noexcept;

bc::fiber strandMain(Strand& s, bc::fiber&& caller) {
  arrived(s, std::move(caller));
  while (!s.quit) {
    topUp();
    s.end = s.worker->Run(s.scratch, s.turn);
    s.worker = nullptr;
    s.site = CallSite{};
    s.parked = false;
    thread().done = &s;
    switchTo(*std::exchange(s.resumer, nullptr));
  }
  // Ends: the stack goes once the switch to the resumer is made.
  ThreadStrands& t = thread();
  Context& to = *std::exchange(s.resumer, nullptr);
  t.switchingFrom = nullptr;
  t.running = &to;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(nullptr, to.stackBottom, to.stackSize);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(to.tsan, 0);
#endif
  return std::move(to.saved);
}

// The stack of a strand, below a guard page; its bounds are told to the address sanitizer at each switch.
struct StrandStack {
  bc::stack_context allocate() {
    bc::stack_context sc = bc::protected_fixedsize_stack(kStrandStackSize).allocate();
#if defined(__SANITIZE_ADDRESS__)
    strand->stackBottom = static_cast<char*>(sc.sp) - sc.size;
    strand->stackSize = sc.size;
    // The leak checker scans threads' stacks but not mappings of ours: what only a strand's frames point to (the
    // worker a loop runs, say, when the process ends with a thread still on one) would be reported as leaked.
    // The lowest page is the guard, which cannot be read.
    __lsan_register_root_region(static_cast<char*>(sc.sp) - sc.size + bc::stack_traits::page_size(),
                                sc.size - bc::stack_traits::page_size());
#endif
    return sc;
  }
  void deallocate(bc::stack_context& sc) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    // The frames that switched away from the stack for the last time never returned, so their redzones are
    // still poisoned; whatever is mapped here next (another strand's stack, a thread's, the heap's) would
    // otherwise report its own accesses to those bytes as errors.
    __asan_unpoison_memory_region(static_cast<char*>(sc.sp) - sc.size, sc.size);
    __lsan_unregister_root_region(static_cast<char*>(sc.sp) - sc.size + bc::stack_traits::page_size(),
                                  sc.size - bc::stack_traits::page_size());
#endif
    bc::protected_fixedsize_stack(kStrandStackSize).deallocate(sc);
  }
  Strand* strand;
};

Strand* newStrand() noexcept {
  if (strands.fetch_add(1, std::memory_order_relaxed) >= kMaxStrands) {
    strands.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  // Out of memory is an answer here, not a failure: the call waits on its thread instead.
  try {
    auto* s = new Strand;
    s->strand = true;
    s->saved = bc::fiber(std::allocator_arg, StrandStack{s},
                         [s](bc::fiber&& caller) { return strandMain(*s, std::move(caller)); });
#if defined(__SANITIZE_THREAD__)
    s->tsan = __tsan_create_fiber(0);
#endif
    return s;
  } catch (const std::bad_alloc&) {
    strands.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
}

void freeStrand(Strand* s) noexcept {
  s->quit = true;
  s->resumer = thread().running;
  switchTo(*s);
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(s->tsan);
#endif
  delete s;
  strands.fetch_sub(1, std::memory_order_relaxed);
}

Strand* takeStrand() noexcept {
  ThreadStrands& t = thread();
  if (!t.spares.empty()) {
    Strand* s = t.spares.back();
    t.spares.pop_back();
    return s;
  }
  return newStrand();
}

void recycle(Strand* s) noexcept {
  ThreadStrands& t = thread();
  if (t.keepsSpares && t.spares.size() < kSparesPerThread) {
    t.spares.push_back(s);  // reserved: allocates nothing
    return;
  }
  freeStrand(s);
}

// Outside calls, on a runner thread: makes spares up to kReadySpares.
void topUp() noexcept {
  ThreadStrands& t = thread();
  while (t.keepsSpares && t.spares.size() < kReadySpares) {
    Strand* s = newStrand();
    if (s == nullptr) return;
    t.spares.push_back(s);
  }
}

Strand* runningStrand() noexcept {
  Context* c = thread().running;
  return c->strand ? static_cast<Strand*>(c) : nullptr;
}

// On the loop's owner, in one of its callbacks: switches to the parked strand f, whose call goes on as a call of
// this owner's, until it parks again or has done its task. Once parking is closed (the crew has stopped, or the
// worker is being destroyed) there is no owner, and the crew that the call state would reach may be gone: the
// call goes on as one whose loop was taken over, touching nothing of the worker's but its connection.
void resumeStrand(Worker& w, Strand& f) noexcept {
  if (w.parkingClosed.load(std::memory_order_relaxed)) {
    f.site = CallSite{.stopped = true};
    f.resumer = thread().running;
    f.resumedByLoop = false;
    f.parked = false;
    switchTo(f);
    thread().done = nullptr;
    recycle(&f);
    return;
  }
  // This owner's turn, read before the call begins: nothing takes the loop outside a call.
  const std::uint64_t turn = w.GetLoop().CurrentTurn();
  std::atomic<std::uint64_t>& call = w.CallState();
  const std::uint64_t state =
      (call.load(std::memory_order_relaxed) & ~(Worker::kCallStep - 1)) + Worker::kCallStep + Worker::kInCall;
  // As in Worker::call: either the monitor sees this call, or this sees it asleep and wakes it.
  call.store(state, std::memory_order_seq_cst);
  if (w.monitorAsleep != nullptr && w.monitorAsleep->load(std::memory_order_seq_cst)) w.wakeMonitor();
  f.site = CallSite{&w, state, 0};
  f.resumer = thread().running;
  f.resumedByLoop = true;
  f.parked = false;
  switchTo(f);
  if (f.parked) return;  // it ended the call itself, before it registered its next wait
  thread().done = nullptr;
  std::uint64_t expected = state;
  // Fails when the loop was taken from the call meanwhile: the loop's Run then sees that it lost it, but only once
  // the taker has moved the turn on, which it does right after its compare-and-swap. Until then this callback must
  // not return, or its Run would go on beside the new owner. The call's own wait for that (Worker::awaitNewOwner,
  // as it hands its connection back) looks at the turn it began under, which its parking moved on long ago.
  if (!call.compare_exchange_strong(expected, state - Worker::kInCall, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
    while (w.GetLoop().CurrentTurn() == turn) std::this_thread::yield();
  }
  recycle(&f);
  topUp();
}

// On the loop's owner: takes p off the loop and resumes its call with result.
void unpark(Wakeup::Parked& p, int result) noexcept {
  Worker& w = *p.worker;
  Loop& loop = w.GetLoop();
  if (p.watched >= 0) {
    loop.Remove(p.watched);
    loop.Forget(p);
    if (p.watched != p.fd) ::close(p.watched);
  }
  if (p.kept != nullptr) p.kept->waiter = nullptr;
  loop.Cancel(p.timer);
  p.unlink();
  p.result = result;
  resumeStrand(w, *p.strand);
}

void onDeadline(Wakeup::Parked& p) noexcept {
  if (p.wakeup != nullptr) {
    const std::lock_guard lock(Wakeup::Parked::MutexOf(*p.wakeup));
    Wakeup::State& state = Wakeup::Parked::StateOf(*p.wakeup);
    // Notified at the same time: the loop has the wake-up queued, which resumes it.
    if (state == Wakeup::State::kNotified) return;
    state = Wakeup::State::kGaveUp;
  }
  unpark(p, 0);
}

// Whether the running strand's call can park now, and the strand.
Strand* parkable() noexcept {
  Strand* f = runningStrand();
  if (f == nullptr) return nullptr;
  const CallSite& site = f->site;
  if (site.worker == nullptr || site.depth > 0 || site.worker->parkingClosed.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  // The call still runs the loop: the loop was not taken from it by another thread.
  if (site.worker->CallState().load(std::memory_order_acquire) != site.state) return nullptr;
  return f;
}

// Registers p.fd with the loop for events; false when it cannot be (a regular file, a closed descriptor). A
// descriptor that another parked call waits on already (epoll takes each one once) is registered through a copy
// of p's own, closed as p leaves the loop: otherwise every call after the first would wait on its thread.
bool watch(Loop& loop, Wakeup::Parked& p, std::uint32_t events) noexcept {
  int err = loop.Add(p.fd, events, p);
  if (err == 0) {
    p.watched = p.fd;
    return true;
  }
  if (err != EEXIST) return false;
  const int copy = ::fcntl(p.fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  err = loop.Add(copy, events, p);
  if (err != 0) {
    ::close(copy);
    return false;
  }
  p.watched = copy;
  return true;
}

// Registers the descriptor of p.keptFor with w's loop, or arms its registration again, for p; false when it
// cannot be (another call waits on the same number, which WaitReady copes with; no memory; a regular file).
bool watchKept(Worker& w, Wakeup::Parked& p) noexcept {
  const WaitedDescriptor& d = *p.keptFor;
  KeptWatch* k = nullptr;
  try {
    std::unique_ptr<KeptWatch>& slot = w.kept[d.Fd()];
    if (slot == nullptr) slot = std::make_unique<KeptWatch>();
    k = slot.get();
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (k->waiter != nullptr) return false;
  constexpr std::uint32_t kEvents = EPOLLIN | EPOLLONESHOT;
  Loop& loop = w.GetLoop();
  if (k->serial == d.Serial() && loop.Modify(d.Fd(), kEvents, *k) != 0) k->serial = 0;
  if (k->serial != d.Serial()) {
    // The file registered under this number before, if any, has been closed, which ended its registration. One
    // that is registered still (EEXIST) is another call's WaitReady, which the plain wait works beside.
    k->serial = 0;
    if (loop.Add(d.Fd(), kEvents, *k) != 0) return false;
    k->serial = d.Serial();
  }
  k->waiter = &p;
  p.kept = k;
  return true;
}

// Parks f's call on its loop, for epoll events on p.fd (none for a wake-up) or until deadline, and lets lock go
// meanwhile; returns once resumed, or false at once when it cannot park.
bool park(Strand& f, Wakeup::Parked& p, std::uint32_t events, std::optional<WaitDeadline> deadline,
          std::unique_lock<std::mutex>* lock) noexcept {
  Worker& w = *f.site.worker;
  Loop& loop = w.GetLoop();
  std::atomic<std::uint64_t>& call = w.CallState();
  const std::uint64_t state = f.site.state;
  Strand* next = nullptr;
  std::uint64_t left = state - Worker::kInCall;  // resumed by the loop's owner: the loop stays with it
  if (!f.resumedByLoop) {
    // The strand runs the loop itself: it goes to another one, as in a hand-over.
    next = takeStrand();
    if (next == nullptr) return false;
    left = (state & ~(Worker::kCallStep - 1)) + Worker::kCallStep;
  }
  std::uint64_t expected = state;
  if (!call.compare_exchange_strong(expected, left, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    if (next != nullptr) recycle(next);
    return false;
  }
  // From here until the switch the loop is this strand's alone: nothing else runs it, and the monitor takes no
  // loop outside a call.
  if ((p.fd >= 0 && !watch(loop, p, events)) || (p.keptFor != nullptr && !watchKept(w, p))) {
    call.store(state, std::memory_order_release);
    if (next != nullptr) recycle(next);
    return false;
  }
  if (deadline) loop.Arm(p.timer, *deadline);
  w.parked.push_back(p);
  Context* to = f.resumer;
  if (next != nullptr) {
    next->worker = &w;
    next->turn = loop.HandOver();
    next->resumer = f.resumer;
    next->resumedByLoop = false;
    to = next;
  } else {
    f.parked = true;
  }
  f.resumer = nullptr;
  f.resumedByLoop = false;
  if (lock != nullptr) lock->unlock();
  switchTo(*to);
  if (lock != nullptr) lock->lock();
  return true;
}

// The calling thread keeps spares from now on.
void keepSpares(ThreadStrands& t) {
  if (t.keepsSpares) return;
  t.keepsSpares = true;
  t.spares.reserve(kSparesPerThread);
}

}  // namespace

Wakeup::Parked::Parked(Strand& s, Worker& w)
    : Loop::Watcher([](Loop::Watcher& self, std::uint32_t events) {
        unpark(static_cast<Parked&>(self), static_cast<int>(events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)));
      }),
      strand(&s),
      worker(&w),
      timer([this] { onDeadline(*this); }) {}

// Registered for one event at a time (EPOLLONESHOT), armed again by each wait: input that no call waits for (a
// server's last words on an idle connection, the answer to a statement that a call on another loop sent) then
// shows once at most, and the registration is never removed while its number may have been reused, as it is
// only touched in a wait, while the caller keeps the descriptor open; closing it ends the registration.
KeptWatch::KeptWatch()
    : Loop::Watcher([](Loop::Watcher& self, std::uint32_t events) {
        auto& k = static_cast<KeptWatch&>(self);
        if (k.waiter != nullptr) unpark(*k.waiter, static_cast<int>(events & (EPOLLIN | EPOLLERR | EPOLLHUP)));
      }) {}

CallSite& RunningSite() noexcept { return thread().running->site; }

Loop::End RunOnStrand(Worker& w, std::uint64_t turn) {
  ThreadStrands& t = thread();
  keepSpares(t);
  topUp();
  Strand* s = takeStrand();
  if (s == nullptr) {
    thread_local std::optional<Scratch> scratch;
    if (!scratch) scratch.emplace();
    return w.Run(*scratch, turn);
  }
  s->worker = &w;
  s->turn = turn;
  s->resumer = t.running;
  s->resumedByLoop = false;
  switchTo(*s);
  Strand* done = std::exchange(thread().done, nullptr);
  const Loop::End end = done->end;
  recycle(done);
  return end;
}

void PrepareThreadStrands() noexcept {
  ThreadStrands& t = thread();
  keepSpares(t);
  while (t.spares.size() < kReadySpares + 1) {
    Strand* s = newStrand();
    if (s == nullptr) return;
    t.spares.push_back(s);
  }
}

void EndThreadStrands() noexcept {
  ThreadStrands& t = thread();
  t.keepsSpares = false;
  while (!t.spares.empty()) {
    Strand* s = t.spares.back();
    t.spares.pop_back();
    freeStrand(s);
  }
}

std::size_t StrandCount() noexcept { return strands.load(std::memory_order_relaxed); }

bool CanPark() noexcept { return parkable() != nullptr; }

std::optional<int> ParkForFd(int fd, short events, std::optional<WaitDeadline> deadline) noexcept {
  Strand* f = parkable();
  if (f == nullptr) return std::nullopt;
  Wakeup::Parked p(*f, *f->site.worker);
  p.fd = fd;
  const std::uint32_t want = ((events & POLLIN) != 0 ? EPOLLIN : 0u) | ((events & POLLOUT) != 0 ? EPOLLOUT : 0u);
  if (!park(*f, p, want, deadline, nullptr)) return std::nullopt;
  return p.result < 0 ? -ECANCELED : p.result;
}

std::optional<int> ParkForKept(const WaitedDescriptor& d, std::optional<WaitDeadline> deadline) noexcept {
  Strand* f = parkable();
  if (f == nullptr || d.Fd() < 0) return std::nullopt;
  Wakeup::Parked p(*f, *f->site.worker);
  p.keptFor = &d;
  if (!park(*f, p, 0, deadline, nullptr)) return std::nullopt;
  return p.result < 0 ? -ECANCELED : p.result;
}

std::optional<bool> ParkForWakeup(Wakeup& wakeup, std::unique_lock<std::mutex>& lock,
                                  std::optional<WaitDeadline> deadline) {
  Strand* f = parkable();
  if (f == nullptr) return std::nullopt;
  Wakeup::Parked p(*f, *f->site.worker);
  p.wakeup = &wakeup;
  Wakeup::Parked::SlotOf(wakeup) = &p;
  const bool parked = park(*f, p, 0, deadline, &lock);
  Wakeup::Parked::SlotOf(wakeup) = nullptr;
  if (!parked) return std::nullopt;
  Wakeup::State& state = Wakeup::Parked::StateOf(wakeup);
  const bool notified = state == Wakeup::State::kNotified;
  state = Wakeup::State::kIdle;
  return notified;
}

void UnparkLater(Wakeup::Parked& parked) noexcept {
  parked.worker->GetLoop().Post([&parked] { unpark(parked, 1); });
}

void CancelParked(ParkedList& parked) noexcept {
  while (!parked.empty()) {
    Wakeup::Parked& p = parked.front();
    if (p.wakeup != nullptr) {
      const std::lock_guard lock(Wakeup::Parked::MutexOf(*p.wakeup));
      Wakeup::State& state = Wakeup::Parked::StateOf(*p.wakeup);
      if (state == Wakeup::State::kWaiting) state = Wakeup::State::kGaveUp;
    }
    unpark(p, -1);
  }
}

}  // namespace quarn::httpserver
