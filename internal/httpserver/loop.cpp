// The event loop: epoll, posts through an eventfd, timers and turns; see loop.h.
#include "internal/httpserver/loop.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quarn::httpserver {
namespace {

// Marks a fetched event whose watcher is gone; the eventfd's events carry a null pointer.
char forgotten;

errors::Error systemError(std::string_view what, int err) {
  return errors::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

errors::Result<std::unique_ptr<Loop>> Loop::Make() {
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return std::unexpected(systemError("creating an epoll instance", errno));
  const int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    const int err = errno;
    ::close(epfd);
    return std::unexpected(systemError("creating an eventfd", err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) {
    const int err = errno;
    ::close(wakefd);
    ::close(epfd);
    return std::unexpected(systemError("registering an eventfd", err));
  }
  return std::unique_ptr<Loop>(new Loop(epfd, wakefd));
}

Loop::Loop(int epfd, int wakefd) : epfd_(epfd), wakefd_(wakefd) {}

Loop::~Loop() {
  ::close(wakefd_);
  ::close(epfd_);
}

int Loop::Add(int fd, std::uint32_t events, Watcher& watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &watcher;
  return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int Loop::Modify(int fd, std::uint32_t events, Watcher& watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &watcher;
  return ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

void Loop::Remove(int fd) { ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

void Loop::Forget(const Watcher& watcher) {
  for (int i = next_; i < fetched_; ++i) {
    if (events_[i].data.ptr == &watcher) events_[i].data.ptr = &forgotten;
  }
}

void Loop::Defer(Turn& turn) {
  if (!turn.is_linked()) turns_.push_back(turn);
}

void Loop::Arm(Timer& timer, Clock::time_point at) {
  timer.unlink();
  timer.at_ = at;
  timers_.push_back(timer);
}

void Loop::Post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // A loop that is not waiting in epoll looks at what is posted before it next does: only one that waits is
    // woken. Under load, when a call parked on one worker's loop is woken from another's, that saves the write.
    wake = sleeping_;
    sleeping_ = false;
    posted_.push_back(std::move(fn));
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakefd_, &one, sizeof one);
  }
}

void Loop::Stop() {
  stopped_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakefd_, &one, sizeof one);
}

int Loop::timeoutMs(bool turnsWaiting) const {
  if (turnsWaiting) return 0;
  if (timers_.empty()) return -1;
  Clock::time_point first = timers_.front().at_;
  for (const Timer& t : timers_) first = std::min(first, t.at_);
  const Clock::time_point now = Clock::now();
  if (first <= now) return 0;
  // Rounded up, so that the timer is due when the wait ends.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

Loop::End Loop::Run(std::uint64_t turn) {
  for (;;) {
    if (stopped_.load(std::memory_order_acquire)) return End::kStopped;
    if (!owns(turn)) return End::kHandedOver;

    // Everything epoll reported, before anything queued for later.
    if (next_ < fetched_) {
      const epoll_event ev = events_[next_++];
      if (ev.data.ptr == &forgotten) continue;
      if (ev.data.ptr == nullptr) {
        std::uint64_t count = 0;
        while (::read(wakefd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        continue;
      }
      Watcher& w = *static_cast<Watcher*>(ev.data.ptr);
      w.onEvents_(w, ev.events);
      continue;
    }

    // What other threads posted: one at a time, so that a new owner finds the rest.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (postedNext_ == posted_.size()) break;
        fn = std::move(posted_[postedNext_++]);
        if (postedNext_ == posted_.size()) {
          posted_.clear();
          postedNext_ = 0;
        }
      }
      fn();
      if (!owns(turn) || stopped_.load(std::memory_order_acquire)) break;
    }
    if (!owns(turn) || stopped_.load(std::memory_order_acquire)) continue;

    // Timers that are due; the list is scanned again after each, which may have changed it.
    if (!timers_.empty()) {
      const Clock::time_point now = Clock::now();
      bool fired = true;
      while (fired && owns(turn)) {
        fired = false;
        for (Timer& t : timers_) {
          if (t.at_ <= now) {
            t.unlink();
            t.fire_();
            fired = true;
            break;
          }
        }
      }
      if (!owns(turn)) continue;
    }

    // The turns queued before the last look at epoll, after the descriptors it found ready: a turn comes after
    // those already waiting to be served. Kept in running_, so that a new owner runs the rest.
    while (owns(turn) && !running_.empty()) {
      Turn& t = running_.front();
      t.unlink();
      t.onTurn_(t);
    }
    if (!owns(turn)) continue;

    running_.splice(running_.end(), turns_);
    bool posted = false;
    {
      std::lock_guard lock(mu_);
      posted = postedNext_ != posted_.size();
      sleeping_ = !posted;
    }
    const int n = ::epoll_wait(epfd_, events_, kBatch, timeoutMs(!running_.empty() || posted));
    if (!posted) {
      std::lock_guard lock(mu_);
      sleeping_ = false;
    }
    fetched_ = n < 0 ? 0 : n;
    next_ = 0;
  }
}

}  // namespace quarn::httpserver
