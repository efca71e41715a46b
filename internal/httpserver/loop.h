#pragma once

// The event loop: epoll, work posted from other threads through an eventfd, timers, and turns queued by the
// loop's own thread. One per worker; run by one thread at a time, and handed to another thread as a whole.

#include <sys/epoll.h>

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/errors/error.h"

namespace quarn::httpserver {

using Clock = std::chrono::steady_clock;
using AutoUnlinkHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Loop {
 public:
  // What a registered descriptor calls with its epoll events. A plain function rather than a virtual one: the
  // sanitizers check the dynamic type at a virtual call, and the check of a type they have not seen yet needs
  // a descriptor, which a process out of them does not have.
  class Watcher {
   public:
    using Callback = void (*)(Watcher& self, std::uint32_t events);
    explicit Watcher(Callback onEvents) : onEvents_(onEvents) {}

   private:
    friend class Loop;
    Callback onEvents_;
  };

  // Work the loop's own thread queues for a later turn, without allocating; leaves the queue when destroyed.
  class Turn : public AutoUnlinkHook {
   public:
    using Callback = void (*)(Turn& self);
    explicit Turn(Callback onTurn) : onTurn_(onTurn) {}

   private:
    friend class Loop;
    Callback onTurn_;
  };

  // Fires once at its time, on the loop's thread; leaves the loop when destroyed.
  class Timer : public AutoUnlinkHook {
   public:
    explicit Timer(std::function<void()> fire) : fire_(std::move(fire)) {}
    bool Armed() const { return is_linked(); }

   private:
    friend class Loop;
    std::function<void()> fire_;
    Clock::time_point at_{};
  };

  enum class End { kStopped, kHandedOver };

  // Makes the epoll and eventfd descriptors; fails when the process has none left.
  [[nodiscard]] static errors::Result<std::unique_ptr<Loop>> Make();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The epoll calls, on the loop's thread (or before it runs). Add registers fd with events for watcher and
  // returns 0, or the errno of its failure; closing fd ends the registration unless another descriptor refers
  // to the same file, which Remove ends.
  [[nodiscard]] int Add(int fd, std::uint32_t events, Watcher& watcher);
  // Changes what fd, registered, is watched for (and re-arms an EPOLLONESHOT registration); 0 or the errno.
  [[nodiscard]] int Modify(int fd, std::uint32_t events, Watcher& watcher);
  void Remove(int fd);
  // Drops the events of watcher that the loop has fetched but not yet delivered: for a watcher about to be
  // destroyed, so that nothing calls it afterwards.
  void Forget(const Watcher& watcher);

  // Queues turn after the turns queued so far; they run after the descriptors that are ready now. No effect
  // when it is queued already.
  void Defer(Turn& turn);
  // Arms timer for at (again, if armed).
  void Arm(Timer& timer, Clock::time_point at);
  void Cancel(Timer& timer) { timer.unlink(); }

  // From any thread: fn runs on the loop's thread, in the order posted. Never runs when the loop is not run
  // again; it is destroyed with the loop.
  void Post(std::function<void()> fn);
  // From any thread: Run returns once the callback it is in, if any, has returned, and at once from then on.
  void Stop();
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Undoes Stop, before the loop is run again.
  void Restart() { stopped_.store(false, std::memory_order_release); }

  // Runs callbacks on the calling thread until Stop, or until HandOver moved the loop past turn (the value
  // HandOver returned for this thread, or Turn() for the first owner).
  End Run(std::uint64_t turn);
  // From any thread: the thread in Run returns once the callback it is in has returned, touching nothing of
  // the loop's afterwards; the caller must have the loop run by another thread, with the turn returned. What
  // the old owner had fetched from epoll but not delivered is delivered by the new one.
  std::uint64_t HandOver() { return turn_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::uint64_t CurrentTurn() const { return turn_.load(std::memory_order_acquire); }

 private:
  Loop(int epfd, int wakefd);
  // Whether the calling thread still owns the loop after a callback.
  bool owns(std::uint64_t turn) const { return turn_.load(std::memory_order_acquire) == turn; }
  int timeoutMs(bool turnsWaiting) const;

  using TurnList = boost::intrusive::list<Turn, boost::intrusive::constant_time_size<false>>;
  using TimerList = boost::intrusive::list<Timer, boost::intrusive::constant_time_size<false>>;

  static constexpr int kBatch = 128;

  const int epfd_;
  const int wakefd_;
  // Fetched from epoll and delivered up to next_; kept here, not on the running thread's stack, so that the
  // thread that takes the loop over delivers the rest.
  epoll_event events_[kBatch];
  int fetched_ = 0;
  int next_ = 0;
  TurnList turns_;
  TurnList running_;  // the turns of the current pass
  TimerList timers_;
  std::atomic<std::uint64_t> turn_{1};
  std::atomic<bool> stopped_{false};

  std::mutex mu_;
  std::vector<std::function<void()>> posted_;  // guarded by mu_
  bool sleeping_ = false;       // guarded by mu_: the loop waits in epoll, or is about to, with nothing posted
  std::size_t postedNext_ = 0;  // guarded by mu_
};

}  // namespace quarn::httpserver
