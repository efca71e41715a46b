#pragma once

// What a handler's code uses around a call that may wait, so that its worker goes on with its other
// connections meanwhile: waits that the worker's loop does for it, and the scope for any other wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quarn::httpserver {

// Held around any call that may wait (a file read, a call to another service), on the thread of a handler
// call: entering it frees the worker's other connections at once, as a spare thread takes the worker's loop
// over without waiting for the server to notice that the call blocks. A call that ends quickly pays a few
// atomic operations and the wake-up of that thread. Once the handler returns, its thread sends the answer and
// becomes a spare. Outside a handler call, and nested inside another scope, it does nothing. Without one, a
// call that keeps running is still found and handed over (see calls.cpp).
class BlockingScope {
 public:
  BlockingScope() noexcept;
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  bool entered_ = false;
};

using WaitDeadline = std::chrono::steady_clock::time_point;

// Whether a wait here (WaitReady, Wakeup::Wait) is one that the worker's loop does: in a handler call whose
// worker this thread still runs, with a fiber to spare. Elsewhere they wait on the thread, which the caller
// should then announce with a BlockingScope. Also true in a call parked on its loop that goes on after its
// server was destroyed, where every such wait fails at once and none blocks the thread.
[[nodiscard]] bool WaitsOnLoop() noexcept;
// The worker whose loop parks the calling code's waits, as a key that tells one worker's calls from another's:
// one such call waking another (Wakeup::Notify) wakes no thread. nullptr where the calling code cannot park.
[[nodiscard]] const void* ParkingLoop() noexcept;

// Waits until fd is ready for what events asks (POLLIN, POLLOUT or both), or until deadline. Where WaitsOnLoop,
// the handler's call is parked on its worker's loop, which goes on with its other connections on the same
// thread and resumes the call once fd is ready, with no thread woken; the call may go on on another thread
// (what it keeps in thread_local storage across the wait may not be its own afterwards). Elsewhere it waits in
// poll(2). Returns the poll(2) events seen (POLLERR and POLLHUP among them), 0 once the deadline has passed,
// and a negated errno when it cannot wait: -ECANCELED when the server stopped while it waited, and at once in a
// call that goes on after that (on the thread that destroys the server, which it must not hold up). Not errno
// itself, whose address the compiler may have worked out on the thread the call ran on before the wait.
[[nodiscard]] int WaitReady(int fd, short events, std::optional<WaitDeadline> deadline) noexcept;

// A descriptor that calls wait on for input again and again, such as a database connection's socket, for
// WaitReadable. Made once the descriptor refers to the file it will refer to until it is closed; its serial,
// unique in the process, tells that open file from any that get the same number later.
class WaitedDescriptor {
 public:
  explicit WaitedDescriptor(int fd) noexcept;
  int Fd() const noexcept { return fd_; }
  std::uint64_t Serial() const noexcept { return serial_; }

 private:
  int fd_;
  std::uint64_t serial_;
};

// WaitReady(d.Fd(), POLLIN, deadline), with the same results. Where the call parks, d stays registered with the
// worker's loop after the wait, for the next one, until it is closed: a wait then costs one epoll_ctl, where
// WaitReady on a loop registers its descriptor and removes it again, two that cost as much as the rest of a
// short statement's waits.
[[nodiscard]] int WaitReadable(const WaitedDescriptor& d, std::optional<WaitDeadline> deadline) noexcept;

// One waiter's wake-up, which another thread gives under a mutex that both hold: a condition variable for a
// single waiter, whose waits, where WaitsOnLoop, park the handler's call on its worker's loop as WaitReady
// does. One Wait at a time.
class Wakeup {
 public:
  Wakeup() noexcept = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // With lock held: releases it and waits until Notify, or until deadline, and holds it again on return. true
  // when notified; false when the deadline came first, or the server stopped meanwhile (at once, without
  // releasing lock, in a call that goes on after its server stopped).
  bool Wait(std::unique_lock<std::mutex>& lock, std::optional<WaitDeadline> deadline);
  // With the mutex of the Wait held, from any thread: wakes the waiter. false, and nothing done, when it is not
  // waiting (any more): its deadline came, or it was notified already.
  bool Notify() noexcept;

  // For the implementation (fibers.cpp).
  enum class State : std::uint8_t { kIdle, kWaiting, kNotified, kGaveUp };
  struct Parked;

 private:
  State state_ = State::kIdle;
  Parked* parked_ = nullptr;  // set while its waiter is parked on a loop
  std::mutex* mu_ = nullptr;
  std::condition_variable* cv_ = nullptr;  // that of a wait on the thread
};

}  // namespace quarn::httpserver
