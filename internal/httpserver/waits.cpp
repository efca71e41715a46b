// The waits of blocking.h: parked on the worker's loop where that can be done (see fibers.cpp), on the thread
// otherwise.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>

#include "internal/httpserver/blocking.h"
#include "internal/httpserver/fibers.h"

namespace quarn::httpserver {
namespace {

// Returns the ready events, 0 once the deadline has passed, or a negated errno. A signal only
// starts another round, with the time left worked out afresh.
int pollUntil(int fd, short events, std::optional<WaitDeadline> deadline) noexcept {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.3 ms left polls for 1 ms instead of ending the wait early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return 0;
      // The cap keeps the cast within int; a wait of 90 s polls for 60 s, then goes round again
      // for the other 30.
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, timeout);
    if (n > 0) return ready.revents;
    if (n < 0 && errno != EINTR) return -errno;
  }
}

}  // namespace

// Also true once stopped, as a wait then fails at once and never holds the thread.
bool WaitsOnLoop() noexcept { return CanPark() || RunningSite().stopped; }

const void* ParkingLoop() noexcept { return CanPark() ? RunningSite().worker : nullptr; }

int WaitReady(int fd, short events, std::optional<WaitDeadline> deadline) noexcept {
  if (RunningSite().stopped) return -ECANCELED;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return 0;
  if (const std::optional<int> parked = ParkForFd(fd, events, deadline)) return *parked;
  return pollUntil(fd, events, deadline);
}

namespace {
std::atomic<std::uint64_t> descriptorSerials{0};
}  // namespace

// Descriptor numbers are reused, serials are not; they start at 1, and relaxed order is enough for
// uniqueness.
WaitedDescriptor::WaitedDescriptor(int fd) noexcept
    : fd_(fd), serial_(descriptorSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}

int WaitReadable(const WaitedDescriptor& d, std::optional<WaitDeadline> deadline) noexcept {
  if (RunningSite().stopped) return -ECANCELED;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return 0;
  if (const std::optional<int> parked = ParkForKept(d, deadline)) return *parked;
  // May still park, through ParkForFd, before it falls back to poll.
  return WaitReady(d.Fd(), POLLIN, deadline);
}

bool Wakeup::Wait(std::unique_lock<std::mutex>& lock, std::optional<WaitDeadline> deadline) {
  if (RunningSite().stopped) return false;
  state_ = State::kWaiting;
  mu_ = lock.mutex();
  if (const std::optional<bool> parked = ParkForWakeup(*this, lock, deadline)) return *parked;
  std::condition_variable cv;
  cv_ = &cv;
  const auto woken = [this] { return state_ != State::kWaiting; };
  if (deadline) {
    cv.wait_until(lock, *deadline, woken);
  } else {
    cv.wait(lock, woken);
  }
  cv_ = nullptr;
  // The state decides, not the timeout: a Notify that came just as the deadline passed still
  // counts.
  const bool notified = state_ == State::kNotified;
  state_ = State::kIdle;
  return notified;
}

// Takes no lock itself, so the caller must hold the mutex given to Wait: cv_ points into the
// waiter's stack. With nobody waiting, or on a second call before the waiter has run, it returns
// false and nothing is remembered.
bool Wakeup::Notify() noexcept {
  if (state_ != State::kWaiting) return false;
  state_ = State::kNotified;
  if (cv_ != nullptr) {
    cv_->notify_one();
  } else if (parked_ != nullptr) {
    UnparkLater(*parked_);
  }
  return true;
}

}  // namespace quarn::httpserver
