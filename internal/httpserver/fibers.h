#pragma once

// Parking a handler's call on its worker's loop: every worker's loop runs on a strand, a fiber with a stack and
// a scratch of its own, and a call that waits hands the loop to another strand of the same thread, which
// resumes it once what it waits for is there. No thread is woken for it, and the kernel switches nothing.
// See fibers.cpp.

#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "internal/httpserver/blocking.h"
#include "internal/httpserver/loop.h"

namespace quarn::httpserver {

class Worker;

// A strand's stack: the room that a handler's call had on a thread's stack (calls.h), and a little more for the
// loop's own frames beneath it. Only touched pages take memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kStrandStackSize = (8u << 20) + (64u << 10);
#else
inline constexpr std::size_t kStrandStackSize = (1u << 20) + (64u << 10);
#endif
// Spares that a runner thread keeps ready, made outside calls, and the most it keeps: under load dozens of calls
// a worker park at once, and a strand freed and made again costs two system calls, page faults and a flush of
// every CPU's TLB.
inline constexpr std::size_t kReadySpares = 2;
inline constexpr std::size_t kSparesPerThread = 128;

// The handler call that a context (a thread's own stack, or a strand) is in.
struct CallSite {
  Worker* worker = nullptr;  // null outside calls
  std::uint64_t state = 0;   // the call's state (Worker::CallState) while this context runs the loop
  int depth = 0;             // of BlockingScopes entered
  // A call resumed as its worker is destroyed, on the destroying thread: its waits fail at once, so that the
  // rest of it (a statement that would wait for a lock another parked call holds, say) cannot hold that thread.
  bool stopped = false;
};

// The call site of whatever runs on the calling thread now.
[[nodiscard]] CallSite& RunningSite() noexcept;

// Runs w's loop from turn on a strand of the calling thread, as Worker::Run does; returns how the last strand
// to run it for this thread left it: kHandedOver when another thread took it, kStopped when it stopped. Falls
// back to the thread's own stack when no strand can be had.
Loop::End RunOnStrand(Worker& w, std::uint64_t turn);
// On a runner thread as it starts, outside calls: makes the strands that its first task takes (the one its loop
// runs on, and the spares that one keeps ready), so that a worker handed over to it allocates nothing. Fewer
// when no more can be had.
void PrepareThreadStrands() noexcept;
// Ends the spare strands of the calling thread, before it ends.
void EndThreadStrands() noexcept;
// How many strands there are now, spares and those of parked calls included.
[[nodiscard]] std::size_t StrandCount() noexcept;

// Whether the calling code can park: see WaitsOnLoop.
[[nodiscard]] bool CanPark() noexcept;
// WaitReady on the loop; nullopt when the call cannot park, and has not waited.
[[nodiscard]] std::optional<int> ParkForFd(int fd, short events, std::optional<WaitDeadline> deadline) noexcept;
// WaitReadable on the loop; nullopt when the call cannot park (or d cannot be kept registered), and has not
// waited.
[[nodiscard]] std::optional<int> ParkForKept(const WaitedDescriptor& d, std::optional<WaitDeadline> deadline) noexcept;
// Wakeup::Wait on the loop, with lock held and the wake-up waiting; nullopt when the call cannot park.
[[nodiscard]] std::optional<bool> ParkForWakeup(Wakeup& wakeup, std::unique_lock<std::mutex>& lock,
                                                std::optional<WaitDeadline> deadline);
// From Wakeup::Notify, with its mutex held: has the parked call's loop resume it.
void UnparkLater(Wakeup::Parked& parked) noexcept;

struct KeptWatch;
using ParkedHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
struct Strand;

// A call parked on a loop: on its strand's stack, on its worker's list, and registered with the loop for its
// descriptor and deadline, until the loop's owner resumes it.
struct Wakeup::Parked final : ParkedHook, Loop::Watcher {
  Parked(Strand& s, Worker& w);
  Strand* strand;
  Worker* worker;
  int fd = -1;
  int watched = -1;  // the descriptor registered for fd: fd itself, or a copy of it (see fibers.cpp)
  Loop::Timer timer;
  Wakeup* wakeup = nullptr;  // for a Wakeup::Wait
  const WaitedDescriptor* keptFor = nullptr;  // for a WaitReadable, whose descriptor the loop keeps registered...
  KeptWatch* kept = nullptr;                  // ...here, once it parks
  int result = 0;            // what WaitReady returns

  static Wakeup::State& StateOf(Wakeup& w) noexcept { return w.state_; }
  static Parked*& SlotOf(Wakeup& w) noexcept { return w.parked_; }
  static std::mutex& MutexOf(Wakeup& w) noexcept { return *w.mu_; }
};
using ParkedList = boost::intrusive::list<Wakeup::Parked, boost::intrusive::base_hook<ParkedHook>,
                                          boost::intrusive::constant_time_size<false>>;

// A descriptor number that WaitReadable has registered with a worker's loop, and the call parked on it, if
// any; one for each number, kept by the worker (touched only by its loop's owner) for as long as it lives.
struct KeptWatch final : Loop::Watcher {
  KeptWatch();
  std::uint64_t serial = 0;  // of the open file registered under the number; 0 while none is
  Wakeup::Parked* waiter = nullptr;
};

// Once no thread runs the worker's loop (Worker::CloseParking), on the thread that stopped it: resumes every call
// still parked on it, whose wait then fails (ECANCELED, or a wake-up that never came), so that it ends and its
// strand is freed.
void CancelParked(ParkedList& parked) noexcept;

}  // namespace quarn::httpserver
